// A driver, in one run, side by side, repeat after repeat, each side in a
// fresh process of its own:
// - the peer: a minimal WebKitGTK program (a window and a web view per
//   document, the page loaded from a file address), no engine layer;
// - the engine: ShowDocument of a document whose page is the same file.
// Each opens `documents` windows one after another and reports the mean time
// from asking for the window to the page's first drawn frame, and the
// resident memory of the process and its web processes with every document
// open, per document (with its growth from before the first document, which
// depends on what each side had started before it). Prints
// each repeat and the median and spread (min..max) of both ratios.
//   htmlengine_bench [repeats=5] [documents=4]
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "include/ModuleLoader.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Include/VorHtml.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resident kilobytes of a process and all its descendants.
long TreeRssKb(pid_t pid) {
    long total = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            total += std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    // Children of every thread: the web processes are started by whichever
    // thread runs GTK.
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream children(task.path() / "children");
        pid_t child = 0;
        while (children >> child) {
            total += TreeRssKb(child);
        }
    }
    return total;
}

struct Sample {
    double msPerDocument = 0;
    // Resident memory of the process and its web processes with all the
    // documents open, per document; and its growth from before the first.
    double kbPerDocument = 0;
    double grownKbPerDocument = 0;
};

// ---- the peer ----

struct PeerState {
    bool done = false;
};

void OnFrame(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) {
        g_object_unref(value);
    }
    if (error) {
        g_error_free(error);
    }
    static_cast<PeerState*>(data)->done = true;
}

void OnPeerLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) {
        webkit_web_view_call_async_javascript_function(view, "return firstFrame();", -1, nullptr,
                                                       nullptr, nullptr, nullptr, OnFrame, data);
    }
}

Sample RunPeer(int documents) {
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    const std::string uri = std::string("file://") + VX_BENCH_PAGE_DIR + "/page.html";
    const long before = TreeRssKb(getpid());
    double totalMs = 0;
    for (int i = 0; i < documents; ++i) {
        const auto start = Clock::now();
        PeerState state;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        g_signal_connect(view, "load-changed", G_CALLBACK(OnPeerLoad), &state);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        webkit_web_view_load_uri(view, uri.c_str());
        gtk_widget_show_all(window);
        while (!state.done) {
            gtk_main_iteration();
        }
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    const long after = TreeRssKb(getpid());
    return Sample{totalMs / documents, double(after) / documents,
                  double(after - before) / documents};
}

// ---- the engine ----

class BenchDocument final : public IUIDocument {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        *out = (iid == IID_IVorBase || iid == IID_IUIDocument) ? this : nullptr;
        return *out ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetAddress(BSTR* out) override {
        *out = SysAllocString(u"res://page.html");
        return S_OK;
    }
    HRESULT GetResourceModule(const WCHAR*, BSTR* folder) override {
        *folder = SysAllocString(HostPathToWindows(VX_BENCH_PAGE_DIR).windowsPath.c_str());
        return S_OK;
    }
    HRESULT SetGlobal(IVorHtmlGlobal*) override { return S_OK; }
    HRESULT PreCreateWindow(DWORD*, DWORD*, WCHAR* className) override {
        std::char_traits<char16_t>::copy(className, u"VxBenchDocument", 16);
        return S_OK;
    }
    HRESULT OnWindowCreated(IVorHtmlWindow*) override { return S_OK; }
    HRESULT OnDocumentLoaded(IVorHtmlElement* root) override {
        json::value result;
        root->CallFunction("firstFrame", 0, nullptr, &result);
        global->Clear(&result);
        drawn = true;
        return S_OK;
    }
    HRESULT OnElementEvent(UINT, IVorHtmlElement*, IVorHtmlElement*, const json::value*,
                           bool*) override {
        return S_OK;
    }
    HRESULT OnScriptCall(const char*, UINT, const json::value*, json::value*, bool*) override {
        return S_OK;
    }
    HRESULT OnWindowMessage(UINT, WPARAM, LPARAM, bool*, LRESULT*) override { return S_OK; }
    HRESULT OnUnload() override { return S_OK; }

    IVorHtmlGlobal* global = nullptr;
    bool drawn = false;
};

Sample RunEngine(int documents) {
    CModuleLoader loader;
    IVorHtmlEngine* engine = nullptr;
    IVorHtmlEngineTest* test = nullptr;
    const HRESULT loaded = loader.Load(kHtmlEngineFilePlain);
    const HRESULT created =
        SUCCEEDED(loaded) ? loader.CreateObject(CLSID_VorHtmlEngine, IID_IVorHtmlEngine,
                                                reinterpret_cast<void**>(&engine))
                          : loaded;
    if (FAILED(created) || !engine ||
        engine->QueryInterface(IID_IVorHtmlEngineTest, reinterpret_cast<void**>(&test)) != VOR_S_OK ||
        test->SelectBackEnd(VorHtmlBackEndWebView) != S_OK) {
        std::fprintf(stderr, "the engine did not start: 0x%08X\n", unsigned(created));
        std::exit(2);
    }
    // The display thread starts before the first measure, as in a running
    // session, where it is up long before a document is shown.
    if (test->GetBackEnd() != VorHtmlBackEndWebView) {
        std::fprintf(stderr, "no display\n");
        std::exit(2);
    }
    const long before = TreeRssKb(getpid());
    double totalMs = 0;
    std::vector<BenchDocument> shown(static_cast<size_t>(documents));
    for (auto& document : shown) {
        engine->GetGlobal(&document.global);
        const auto start = Clock::now();
        HWND window = nullptr;
        if (engine->ShowDocument(nullptr, &document, &window) != S_OK) {
            std::fprintf(stderr, "ShowDocument failed\n");
            std::exit(2);
        }
        MSG msg;
        while (!document.drawn && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
        totalMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    const long after = TreeRssKb(getpid());
    return Sample{totalMs / documents, double(after) / documents,
                  double(after - before) / documents};
}

// Runs one side in a fresh process and reads its sample back.
Sample RunChild(const char* self, const char* side, int documents) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::exit(2);
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        execl(self, self, side, std::to_string(documents).c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Libraries may write to the output too: the sample follows its mark.
    Sample sample;
    const size_t mark = text.rfind("SAMPLE ");
    if (mark == std::string::npos ||
        std::sscanf(text.c_str() + mark, "SAMPLE %lf %lf %lf", &sample.msPerDocument,
                    &sample.kbPerDocument, &sample.grownKbPerDocument) != 3) {
        std::fprintf(stderr, "%s side failed\n", side);
        std::exit(2);
    }
    return sample;
}

void Summary(const char* name, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s ratio (engine/peer): median %.3f, spread %.3f..%.3f\n", name,
                ratios[ratios.size() / 2], ratios.front(), ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::string(argv[1]) == "peer" || std::string(argv[1]) == "engine")) {
        const int documents = std::max(1, std::atoi(argv[2]));
        const Sample sample =
            std::string(argv[1]) == "peer" ? RunPeer(documents) : RunEngine(documents);
        std::printf("SAMPLE %.3f %.1f %.1f\n", sample.msPerDocument, sample.kbPerDocument,
                    sample.grownKbPerDocument);
        std::fflush(stdout);
        std::_Exit(0);
    }
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int documents = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    std::vector<double> timeRatios;
    std::vector<double> memoryRatios;
    for (int repeat = 1; repeat <= repeats; ++repeat) {
        // Alternating which side goes first keeps warm caches from favouring one.
        const bool peerFirst = repeat % 2 == 1;
        Sample peer;
        Sample engine;
        if (peerFirst) {
            peer = RunChild(argv[0], "peer", documents);
            engine = RunChild(argv[0], "engine", documents);
        } else {
            engine = RunChild(argv[0], "engine", documents);
            peer = RunChild(argv[0], "peer", documents);
        }
        std::printf("repeat %d: first frame %.1f ms (peer %.1f ms), memory %.0f kB/document "
                    "(peer %.0f kB), grown by %.0f kB/document (peer %.0f kB)\n",
                    repeat, engine.msPerDocument, peer.msPerDocument, engine.kbPerDocument,
                    peer.kbPerDocument, engine.grownKbPerDocument, peer.grownKbPerDocument);
        timeRatios.push_back(engine.msPerDocument / peer.msPerDocument);
        memoryRatios.push_back(peer.kbPerDocument > 0 ? engine.kbPerDocument / peer.kbPerDocument
                                                      : 0);
    }
    Summary("time to first frame", timeRatios);
    Summary("memory per document", memoryRatios);
    return 0;
}
