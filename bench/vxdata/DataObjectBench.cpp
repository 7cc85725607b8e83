// Save and load of a typical request (ten keys: numbers, two strings, a 4 KiB
// binary) and of one 1 MiB binary value, through the data object and through
// protobuf. Rates are in bytes of the saved form per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchRequest.pb.h"
#include "schema/common/WireParse.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace pb = vxbench;
using vxLib::CVorPtr;

namespace {

constexpr char16_t kPath[] = u"C:\\Users\\ann\\Orve\\Projects\\2026\\plan.docx";
constexpr char16_t kName[] = u"plan.docx";
constexpr char kPathUtf8[] = "C:\\Users\\ann\\Orve\\Projects\\2026\\plan.docx";
constexpr char kNameUtf8[] = "plan.docx";

std::vector<uint8_t> Payload(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 131 + 7);
    return bytes;
}

CVorPtr<IVorDataObject> MakeRequest(const std::vector<uint8_t>& payload) {
    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    data->SetUInt32(0, 14);
    data->SetInt32(1, -3);
    data->SetUInt64(2, 123456789012ull);
    data->SetInt64(3, -4096);
    data->SetDouble(4, 0.625);
    data->SetBool(5, true);
    data->SetUInt32(6, 2);
    data->SetStringW(7, kPath);
    data->SetStringW(8, kName);
    data->SetBinary(9, payload.data(), DWORD(payload.size()));
    return data;
}

pb::Request MakeProtoRequest(const std::vector<uint8_t>& payload) {
    pb::Request request;
    request.set_command(14);
    request.set_flags(-3);
    request.set_size(123456789012ull);
    request.set_offset(-4096);
    request.set_progress(0.625);
    request.set_recursive(true);
    request.set_session(2);
    request.set_path(kPathUtf8);
    request.set_name(kNameUtf8);
    request.set_payload(payload.data(), payload.size());
    return request;
}

CVorPtr<IVorDataObject> MakeBlob(const std::vector<uint8_t>& payload) {
    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    data->SetBinary(1, payload.data(), DWORD(payload.size()));
    return data;
}

pb::Blob MakeProtoBlob(const std::vector<uint8_t>& payload) {
    pb::Blob blob;
    blob.set_payload(payload.data(), payload.size());
    return blob;
}

// The save a channel frame makes: measure, take a block of that size, save into it.
size_t SaveDataObject(IVorDataObject* data, vxLib::CMemoryStreamImpl* stream) {
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(data, IID_IVorPersist, persist);
    uint64_t size = 0;
    persist->GetSizeMax(&size);
    // A frame buffer of the right size is used again.
    if (stream->GetBuffer().GetSize() != size) {
        stream->GetBuffer().AllocateNew(DWORD(size));
    }
    stream->SetPosition(0);
    if (!persist->Save(stream)) {
        std::abort();
    }
    return size_t(size);
}

void SaveBench(benchmark::State& state, CVorPtr<IVorDataObject> data) {
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = SaveDataObject(data, stream);
        benchmark::DoNotOptimize(stream->GetBuffer().GetData());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

void LoadBench(benchmark::State& state, CVorPtr<IVorDataObject> data) {
    CVorPtr<vxLib::CMemoryStreamImpl> saved;
    saved.Attach(vxLib::CreateMemoryStream());
    size_t bytes = SaveDataObject(data, saved);
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    // The frame's bytes are read in place.
    stream->GetBuffer().Attach(saved->GetBuffer().GetData(), DWORD(bytes));
    CVorPtr<IVorDataObject> target;
    target.Attach(vxLib::CreateKeyValueCollection());
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(target.Get(), IID_IVorPersist, persist);
    for (auto _ : state) {
        stream->SetPosition(0);
        if (!persist->Load(stream)) {
            std::abort();
        }
        benchmark::DoNotOptimize(target.Get());
    }
    stream->GetBuffer().Detach();
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
}

template <class Message>
void SerializeBench(benchmark::State& state, const Message& message) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        message.SerializeToString(&out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations() * out.size()));
}

template <class Message>
void ParseBench(benchmark::State& state, const Message& message) {
    std::string bytes = message.SerializeAsString();
    Message target;
    for (auto _ : state) {
        if (!vxwire::ParseBounded(target, bytes.data(), bytes.size())) {
            std::abort();
        }
        benchmark::DoNotOptimize(&target);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}

const std::vector<uint8_t>& Payload4K() {
    static const std::vector<uint8_t> payload = Payload(4096);
    return payload;
}

const std::vector<uint8_t>& Payload1M() {
    static const std::vector<uint8_t> payload = Payload(1 << 20);
    return payload;
}

void BM_Request_Save_DataObject(benchmark::State& state) {
    SaveBench(state, MakeRequest(Payload4K()));
}
void BM_Request_Save_Protobuf(benchmark::State& state) {
    SerializeBench(state, MakeProtoRequest(Payload4K()));
}
void BM_Request_Load_DataObject(benchmark::State& state) {
    LoadBench(state, MakeRequest(Payload4K()));
}
void BM_Request_Load_Protobuf(benchmark::State& state) {
    ParseBench(state, MakeProtoRequest(Payload4K()));
}
void BM_Blob1M_Save_DataObject(benchmark::State& state) {
    SaveBench(state, MakeBlob(Payload1M()));
}
void BM_Blob1M_Save_Protobuf(benchmark::State& state) {
    SerializeBench(state, MakeProtoBlob(Payload1M()));
}
void BM_Blob1M_Load_DataObject(benchmark::State& state) {
    LoadBench(state, MakeBlob(Payload1M()));
}
void BM_Blob1M_Load_Protobuf(benchmark::State& state) {
    ParseBench(state, MakeProtoBlob(Payload1M()));
}

}  // namespace

BENCHMARK(BM_Request_Save_DataObject);
BENCHMARK(BM_Request_Save_Protobuf);
BENCHMARK(BM_Request_Load_DataObject);
BENCHMARK(BM_Request_Load_Protobuf);
BENCHMARK(BM_Blob1M_Save_DataObject);
BENCHMARK(BM_Blob1M_Save_Protobuf);
BENCHMARK(BM_Blob1M_Load_DataObject);
BENCHMARK(BM_Blob1M_Load_Protobuf);

BENCHMARK_MAIN();
