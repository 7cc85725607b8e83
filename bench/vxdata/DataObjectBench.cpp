// Save and load of a typical request (ten keys: numbers, two strings, a 4 KiB
// binary) and of one 1 MiB binary value, through the data object and through
// protobuf called its fastest way. Rates are in bytes of the saved form per
// second; each benchmark is repeated, and the end gives the ratio of the
// medians with the spread of the repetitions' ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BenchRequest.pb.h"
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

// Protobuf's fastest save: measure, then write the cached sizes into a buffer
// that is used again.
template <class Message>
void SerializeBench(benchmark::State& state, const Message& message) {
    std::vector<uint8_t> buffer;
    size_t size = 0;
    for (auto _ : state) {
        size = message.ByteSizeLong();
        if (buffer.size() < size) {
            buffer.resize(size);
        }
        message.SerializeWithCachedSizesToArray(buffer.data());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}

// Protobuf's fastest load: straight from the bytes into a message used again.
template <class Message>
void ParseBench(benchmark::State& state, const Message& message) {
    std::string bytes = message.SerializeAsString();
    Message target;
    for (auto _ : state) {
        if (!target.ParseFromArray(bytes.data(), int(bytes.size()))) {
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

// Keeps the rate of every repetition and prints only the aggregates; at the
// end, each data-object benchmark against its protobuf peer.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> aggregates;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                aggregates.push_back(run);
                continue;
            }
            auto rate = run.counters.find("bytes_per_second");
            if (!run.error_occurred && rate != run.counters.end()) {
                m_rates[run.run_name.function_name].push_back(rate->second.value);
            }
        }
        if (!aggregates.empty()) {
            ConsoleReporter::ReportRuns(aggregates);
        }
    }

    void PrintRatios() const {
        std::printf("\n%-22s %14s %14s %7s %15s\n", "ours / protobuf", "ours MB/s", "protobuf MB/s",
                    "ratio", "ratio min-max");
        for (const auto& [name, ours] : m_rates) {
            const std::string suffix = "_DataObject";
            if (name.size() < suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            const std::string peerName = name.substr(0, name.size() - suffix.size()) + "_Protobuf";
            auto peer = m_rates.find(peerName);
            if (peer == m_rates.end() || peer->second.size() != ours.size()) {
                continue;
            }
            // Repetitions are interleaved, so the i-th of each side ran close in time.
            std::vector<double> ratios;
            for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / peer->second[i]);
            std::sort(ratios.begin(), ratios.end());
            const double oursMedian = Median(ours);
            const double peerMedian = Median(peer->second);
            std::printf("%-22s %14.0f %14.0f %7.2f %7.2f-%-7.2f\n",
                        name.substr(3, name.size() - 3 - suffix.size()).c_str(), oursMedian / 1e6,
                        peerMedian / 1e6, oursMedian / peerMedian, ratios.front(), ratios.back());
        }
    }

private:
    static double Median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }

    std::map<std::string, std::vector<double>> m_rates;
};

constexpr int kRepetitions = 15;

}  // namespace

BENCHMARK(BM_Request_Save_DataObject)->Repetitions(kRepetitions);
BENCHMARK(BM_Request_Save_Protobuf)->Repetitions(kRepetitions);
BENCHMARK(BM_Request_Load_DataObject)->Repetitions(kRepetitions);
BENCHMARK(BM_Request_Load_Protobuf)->Repetitions(kRepetitions);
BENCHMARK(BM_Blob1M_Save_DataObject)->Repetitions(kRepetitions);
BENCHMARK(BM_Blob1M_Save_Protobuf)->Repetitions(kRepetitions);
BENCHMARK(BM_Blob1M_Load_DataObject)->Repetitions(kRepetitions);
BENCHMARK(BM_Blob1M_Load_Protobuf)->Repetitions(kRepetitions);

// The repetitions of all benchmarks run in a shuffled order unless the
// command line says otherwise, so that a change in the machine's load falls
// on both sides alike.
int main(int argc, char** argv) {
    // Another output format asked for is left to the library's own reporter.
    const bool console = std::none_of(argv + 1, argv + argc, [](const char* arg) {
        return std::strncmp(arg, "--benchmark_format=", 19) == 0 &&
               std::strcmp(arg, "--benchmark_format=console") != 0;
    });
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    if (!console) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
