/*
 * Turns command calls and replies into byte frames and back, writing each integer low byte first
 * so the layout does not depend on the host. Building runs in a fixed order on one vector: Begin,
 * the id or result, AppendObject, then Seal, which needs the finished size. Reading goes prefix,
 * body, object: ParseFrameBody only points at the object bytes, and LoadObject turns them into an
 * object later. No state is kept between calls.
 */
#include "runtime/ipc/IpcFrame.h"

#include <cstring>

#include "vxlib/Include/VorPersist.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace vxipc {
namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    // 0x01020304 goes out as 04 03 02 01, the order GetU32 puts together again.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(uint8_t(value >> shift));
    }
}

uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Prefix, kind and sequence; the caller appends the rest and then Seal fixes the length.
void Begin(std::vector<uint8_t>& out, FrameKind kind, uint32_t sequence) {
    // Clearing lets a caller reuse the vector after a failed build, as Answer does to send a bare
    // error instead.
    out.clear();
    // Holds the place of the length, which is unknown until the object has been saved.
    PutU32(out, 0);
    out.push_back(kind);
    PutU32(out, sequence);
}

HRESULT AppendObject(std::vector<uint8_t>& out, IVorBase* object) {
    out.push_back(object ? 1 : 0);
    if (!object) {
        return S_OK;
    }
    std::vector<uint8_t> bytes;
    HRESULT hr = SaveObject(object, bytes);
    if (FAILED(hr)) {
        return hr;
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return S_OK;
}

HRESULT Seal(std::vector<uint8_t>& out) {
    // The prefix does not count itself: a request without an object is 26 bytes long and announces
    // 22.
    const size_t body = out.size() - kFrameLengthBytes;
    // SaveObject bounds the object alone, so header and object together can still pass the limit
    // here.
    if (body > kVorIpcMaxFrameBytes) {
        return VORIPC_E_BADFRAME;
    }
    for (int i = 0; i < 4; ++i) {
        out[size_t(i)] = uint8_t(body >> (8 * i));
    }
    return S_OK;
}

}  // namespace

bool ReadFrameLength(const uint8_t* prefix, uint32_t* lengthBytes) {
    *lengthBytes = GetU32(prefix);
    return *lengthBytes <= kVorIpcMaxFrameBytes;
}

bool ParseFrameBody(const uint8_t* body, size_t sizeBytes, Frame* out) {
    // Five bytes cover kind and sequence, which are read before the kind tells the full header
    // size.
    if (sizeBytes < 5 || sizeBytes > kVorIpcMaxFrameBytes) {
        return false;
    }
    *out = Frame{};
    out->sequence = GetU32(body + 1);
    size_t header = 0;
    switch (body[0]) {
        case FrameRequest:
            if (sizeBytes < kRequestHeaderBytes) {
                return false;
            }
            out->kind = FrameRequest;
            out->commandId = GuidFromBytes(body + 5);
            header = kRequestHeaderBytes;
            break;
        case FrameReply:
            if (sizeBytes < kReplyHeaderBytes) {
                return false;
            }
            out->kind = FrameReply;
            out->result = HRESULT(GetU32(body + 5));
            header = kReplyHeaderBytes;
            break;
        default:
            return false;
    }
    // The flag ends both headers: byte 21 of a request, byte 9 of a reply.
    const uint8_t flag = body[header - 1];
    // Bytes after a header that announces no object make the frame invalid; a set flag with no
    // bytes passes and is left to LoadObject.
    if (flag > 1 || (flag == 0 && sizeBytes != header)) {
        return false;
    }
    out->hasObject = flag == 1;
    out->objectBytes = body + header;
    out->objectSizeBytes = sizeBytes - header;
    return true;
}

HRESULT SaveObject(IVorBase* object, std::vector<uint8_t>& out) {
    vxLib::CVorPtr<IVorPersist> persist;
    if (!vxLib::QueryInto(object, IID_IVorPersist, persist)) {
        return VORIPC_E_BADFRAME;
    }
    uint64_t sizeBytes = 0;
    // Checked before saving, so an object that reports too large a size is never serialised.
    if (!persist->GetSizeMax(&sizeBytes) || sizeBytes > kVorIpcMaxFrameBytes) {
        return VORIPC_E_BADFRAME;
    }
    vxLib::CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    if (!stream || !persist->Save(stream)) {
        return VORIPC_E_BADFRAME;
    }
    auto& buffer = stream->GetBuffer();
    const auto* bytes = static_cast<const uint8_t*>(buffer.GetData());
    // Replaces what out held, which is why AppendObject saves into a vector of its own.
    out.assign(bytes, bytes + buffer.GetSize());
    return S_OK;
}

HRESULT LoadObject(const uint8_t* data, size_t sizeBytes, IVorBase** out) {
    *out = nullptr;
    if (sizeBytes > kVorIpcMaxFrameBytes) {
        return VORIPC_E_BADFRAME;
    }
    vxLib::CVorPtr<IVorDataObject> object;
    object.Attach(vxLib::CreateKeyValueCollection());
    vxLib::CVorPtr<IVorPersist> persist;
    vxLib::CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    if (!object || !stream || !vxLib::QueryInto(object.Get(), IID_IVorPersist, persist)) {
        return E_OUTOFMEMORY;
    }
    // The stream reads the frame's bytes in place.
    stream->GetBuffer().Attach(const_cast<uint8_t*>(data), uint32_t(sizeBytes));
    // The result is kept so that Detach runs after a failed load too: the bytes belong to the
    // caller, not to the stream.
    const bool loaded = persist->Load(stream);
    stream->GetBuffer().Detach();
    if (!loaded) {
        return VORIPC_E_BADFRAME;
    }
    *out = object.Detach();
    return S_OK;
}

HRESULT BuildRequest(uint32_t sequence, REFGUID commandId, IVorBase* request,
                     std::vector<uint8_t>& out) {
    Begin(out, FrameRequest, sequence);
    const auto id = GuidToBytes(commandId);
    out.insert(out.end(), id.begin(), id.end());
    HRESULT hr = AppendObject(out, request);
    // On failure out holds an unfinished frame whose prefix is still zero, so it must not be sent.
    return FAILED(hr) ? hr : Seal(out);
}

HRESULT BuildReply(uint32_t sequence, HRESULT result, IVorBase* reply, std::vector<uint8_t>& out) {
    Begin(out, FrameReply, sequence);
    PutU32(out, uint32_t(result));
    HRESULT hr = AppendObject(out, reply);
    return FAILED(hr) ? hr : Seal(out);
}

}  // namespace vxipc
