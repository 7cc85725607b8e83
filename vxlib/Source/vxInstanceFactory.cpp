// The process-wide instance factory, created on first use with the library's
// own classes registered.
#include <mutex>
#include <new>

#include "platform/trace/Trace.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Include/VorValueObjects.h"
#include "vxlib/Source/vxClassTable.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxVorInstanceFactoryImpl.h"

namespace vxLib {

namespace {

const TraceSource kTrace = RegisterTraceSource("vxInstanceFactory");
constexpr const WCHAR* kSourceFile = u"..\\Source\\vxInstanceFactory";

// The library's classes, in the order they are registered.
const CLSID* const kBuiltInClasses[] = {
    &CLSID_VorIndexValueCollection,
    &CLSID_VorDataObject,
    &CLSID_VorString,
    &CLSID_VorMemory,
    &CLSID_VorDigest16,
    &CLSID_VorDigest20,
    &CLSID_VorDigest32,
    &CLSID_VorDigest64,
};

// The process's factory; released at exit.
struct ProcessFactory {
    std::mutex lock;
    IVorInstanceFactory* factory = nullptr;
    ~ProcessFactory() {
        if (factory) {
            factory->Release();
        }
    }
};

ProcessFactory& TheProcessFactory() {
    static ProcessFactory process;
    return process;
}

}  // namespace

IVorInstanceFactory* CreateInstanceFactory() {
    auto* factory = new (std::nothrow) CVorInstanceFactoryImpl();
    if (!factory) {
        CErrorInfo info;
        info.RecordBadAlloc("std::bad_alloc", kSourceFile, __LINE__);
        return nullptr;
    }
    factory->AddRef();
    for (const CLSID* id : kBuiltInClasses) {
        HRESULT hr = factory->RegisterFunction(*id, FindLibraryCreator(*id));
        if (FAILED(hr)) {
            TraceError(kTrace, u"built-in class %s not registered: 0x%08X",
                       GuidToString(*id).c_str(), uint32_t(hr));
        }
    }
    return factory;
}

IVorInstanceFactory* GetInstanceFactory() {
    ProcessFactory& process = TheProcessFactory();
    std::lock_guard<std::mutex> guard(process.lock);
    // A creation that failed is tried again on the next call.
    if (!process.factory) {
        process.factory = CreateInstanceFactory();
    }
    return process.factory;
}

}  // namespace vxLib
