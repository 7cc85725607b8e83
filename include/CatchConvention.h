// The catch convention of the client code and the library: a caught allocation
// failure or result-code exception is recorded as an error record with its
// source file and line, traced, and becomes the caller's failure value.
#pragma once

#include <new>

#include "platform/error/LastError.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxErrorInfo.h"

#pragma GCC visibility push(hidden)

// body() or, when it throws, failure.
template <class R, class F>
R CallRecordingFailures(TraceSource trace, const WCHAR* sourceFile, LONG line, R failure,
                        F&& body) {
    vxLib::CErrorInfo info;
    try {
        return body();
    } catch (const std::bad_alloc& e) {
        info.RecordBadAlloc(e.what(), sourceFile, line);
    } catch (const CResultException& e) {
        info.RecordResult(e.Code(), sourceFile, line);
    }
    TraceError(trace, u"%s", info.GetFullText());
    return failure;
}

#pragma GCC visibility pop
