// What the tests of the windows share: the process set up as a session (a
// settings daemon of the test's own, the runtime's object manager, the
// install and resource folders in the build output, the headless engine),
// the page functions a headless page lacks, recorded, and access to the
// elements of a shown document.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "include/ObjectManager.h"
#include "include/SessionModule.h"
#include "include/VorHTMLLoader.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/clock/Clock.h"
#include "platform/messages/Messages.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "vxlib/Include/VorHtml.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxVorPtr.h"

namespace windowtest {

inline std::string Narrow(const std::u16string& text) {
    return Utf16ToUtf8(text).value_or("?");
}

inline std::u16string TakeBstr(BSTR text) {
    std::u16string out = text ? std::u16string(text) : std::u16string();
    SysFreeString(text);
    return out;
}

// Each page function called: its name, the element's id and the arguments.
struct PageCall {
    std::string name;
    std::string element;
    std::string args;
};

inline std::vector<PageCall>& PageCalls() {
    static std::vector<PageCall> calls;
    return calls;
}

inline HRESULT RecordPageCall(void* context, const WCHAR* elementId, const char* argsJson,
                              BSTR* resultJson) {
    PageCalls().push_back({static_cast<const char*>(context),
                           elementId ? Narrow(elementId) : std::string(), argsJson ? argsJson : ""});
    *resultJson = SysAllocString(u"null");
    return S_OK;
}

// Runs what is posted to this thread's windows until nothing is left.
inline void Drain() {
    MSG msg;
    for (int round = 0; round < 10000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++round) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(int(msg.wParam));
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Runs this thread's messages until done holds; false once timeoutMs passes
// (a failsafe: every wait ends on its event).
template <typename Done>
bool PumpUntil(Done&& done, uint64_t timeoutMs = 120000) {
    const uint64_t until = GetTickCount64() + timeoutMs;
    while (!done()) {
        if (GetTickCount64() >= until) {
            return false;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

class CSessionProcess {
public:
    explicit CSessionProcess(std::initializer_list<const char*> pageFunctions) {
        setenv("VX_HTML_BACKEND", "headless", 1);
        EXPECT_TRUE(store.Ok());
        EXPECT_EQ(CreateHtmlEngine(GetVxModuleObject(), &engine), VOR_S_OK);
        if (engine) {
            engine->QueryInterface(IID_IVorHtmlEngineTest, reinterpret_cast<void**>(&test));
        }
        PageCalls().clear();
        for (const char* name : pageFunctions) {
            if (test) {
                test->SetPageFunction(name, &RecordPageCall, const_cast<char*>(name));
            }
        }
    }
    ~CSessionProcess() { Drain(); }

    // Calls made to a page function, in order.
    std::vector<std::string> CallsOf(const std::string& name) const {
        std::vector<std::string> args;
        for (const PageCall& call : PageCalls()) {
            if (call.name == name) {
                args.push_back(call.args);
            }
        }
        return args;
    }
    // The page's call of a script function: its result and the JSON answer.
    HRESULT Call(HWND window, const char* name, const char* args, std::string* answer = nullptr) {
        BSTR json = nullptr;
        const HRESULT hr = test->CallNative(window, name, args, &json);
        const std::u16string text = TakeBstr(json);
        if (answer) {
            *answer = Narrow(text);
        }
        Drain();
        return hr;
    }
    HRESULT Click(HWND window, const WCHAR* id) {
        const HRESULT hr = test->Click(window, id);
        Drain();
        return hr;
    }

    CRealSettingsStore store;
    teststate::CRealRuntimeManager manager;
    teststate::CTokenHookScope tokens{BuildOutputFolders};
    testruntime::CScope runtimeFolder;
    vxLib::CVorPtr<IVorHtmlEngine> engine;
    vxLib::CVorPtr<IVorHtmlEngineTest> test;
};

// An attribute of an element of the document (absent: "<none>").
inline std::string Attribute(IVorHtmlElement* root, const WCHAR* id, const WCHAR* name) {
    vxLib::CVorPtr<IVorHtmlElement> element;
    if (!root || root->FindById(id, &element) != S_OK || !element) {
        return "<no element>";
    }
    BSTR value = nullptr;
    if (element->GetAttribute(name, &value) != S_OK) {
        return "<none>";
    }
    return Narrow(TakeBstr(value));
}

inline std::string Text(IVorHtmlElement* root, const WCHAR* id) {
    vxLib::CVorPtr<IVorHtmlElement> element;
    if (!root || root->FindById(id, &element) != S_OK || !element) {
        return "<no element>";
    }
    BSTR value = nullptr;
    element->GetText(&value);
    return Narrow(TakeBstr(value));
}

inline std::string Value(IVorHtmlElement* root, const WCHAR* id) {
    vxLib::CVorPtr<IVorHtmlElement> element;
    if (!root || root->FindById(id, &element) != S_OK || !element) {
        return "<no element>";
    }
    BSTR value = nullptr;
    element->GetValue(&value);
    return Narrow(TakeBstr(value));
}

inline UINT State(IVorHtmlElement* root, const WCHAR* id) {
    vxLib::CVorPtr<IVorHtmlElement> element;
    UINT bits = 0;
    if (root && root->FindById(id, &element) == S_OK && element) {
        element->GetState(&bits);
    }
    return bits;
}

inline void SetState(IVorHtmlElement* root, const WCHAR* id, UINT set, UINT clear) {
    vxLib::CVorPtr<IVorHtmlElement> element;
    ASSERT_EQ(root->FindById(id, &element), S_OK) << Narrow(id);
    element->SetState(set, clear);
}

inline void SetValue(IVorHtmlElement* root, const WCHAR* id, const WCHAR* value) {
    vxLib::CVorPtr<IVorHtmlElement> element;
    ASSERT_EQ(root->FindById(id, &element), S_OK) << Narrow(id);
    element->SetValue(value);
}

}  // namespace windowtest
