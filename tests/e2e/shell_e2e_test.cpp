// End to end, on a private Xvfb display: the real window with its private
// scheme, policy, bridge, scope and drop handling, the real dispatcher and
// command bodies (only the choosers are stand-ins), driven by script in the
// page; plus the real application binary started as a user would start it.
#include "e2e/harness.hpp"

#include "stand-ins/stand_in.hpp"
#include "support/xvfb_display.hpp"

#include "platform/worker_pool.hpp"
#include "shell/application.hpp"

#include "imaging/codec.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#ifndef QM_APP_BINARY
#error "QM_APP_BINARY must name the application binary"
#endif

namespace qm::e2e {
namespace {

using nlohmann::json;
using test::TempDir;
using test::write_file;

// Set from argv[0] in main, so the local-storage test can start this same test binary again as a
// child with --storage-child.
std::string self_executable;

// What the stand-in choosers were asked, and on which threads.
struct ChooserLog {
    // Guards both vectors: the chooser bodies call add on worker threads while the test reads the
    // log on the main thread, and the test takes this same lock before it compares them.
    std::mutex mutex;
    // Kept in step with threads: entry i of threads is the thread that made call i.
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;
    // Appends to both vectors under one lock, so a reader never sees a call without its thread or
    // the other way round.
    void add(std::string call) {
        const std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        threads.push_back(std::this_thread::get_id());
    }
};

// A loopback TCP server that only counts who connects.
class LoopbackServer {
public:
    // Asks for port 0 so the system picks a free port; the address actually bound comes back
    // through `bound`, and its port is what url() uses. If binding fails, the failure is recorded
    // and m_port stays 0, which the network test checks before it relies on the server.
    LoopbackServer() {
        m_service = g_socket_service_new();
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        GSocketAddress* bound = nullptr;
        GError* error = nullptr;
        g_socket_listener_add_address(G_SOCKET_LISTENER(m_service), address, G_SOCKET_TYPE_STREAM,
                                      G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error);
        if (error != nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        } else {
            // Only read on success; `bound` is a new reference and is released right after its
            // port is copied out.
            m_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
            g_object_unref(bound);
        }
        g_object_unref(address);
        g_object_unref(loopback);
        // The "incoming" handler only increments the counter passed as user data and returns
        // FALSE, leaving the connection unhandled. The counter is a plain int, read by the test on
        // the main thread while the loop turns.
        g_signal_connect(
            m_service, "incoming",
            G_CALLBACK(+[](GSocketService*, GSocketConnection*, GObject*, gpointer count) {
                ++*static_cast<int*>(count);
                return FALSE;
            }),
            &m_connections);
        // Without this start call the service would accept nothing and every count would stay 0
        // whatever the page tried.
        g_socket_service_start(m_service);
    }
    // Stops the service and closes its listener before the last unref, so the port stops accepting
    // before the object goes away.
    ~LoopbackServer() {
        g_socket_service_stop(m_service);
        g_socket_listener_close(G_SOCKET_LISTENER(m_service));
        g_object_unref(m_service);
    }
    int port() const { return m_port; }
    int connections() const { return m_connections; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    GSocketService* m_service = nullptr;
    int m_port = 0;
    int m_connections = 0;
};

// Each test gets a fresh TempDir; SetUp creates the five folders the options and the tests below
// write into.
class ShellEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"tmp", "home", "outside", "data", "cache"})
            std::filesystem::create_directories(m_dir.path() / folder);
    }

    // Only the first and the sixth scope entries are set, to "tmp" and "home". The read tests show
    // what follows from that: files there can be read, "outside" and the hidden "home/.cache"
    // cannot, and "data" and "cache" hold the web storage.
    HarnessOptions options() {
        HarnessOptions options;
        options.scope_folders = {m_dir / "tmp", std::nullopt, std::nullopt,
                                 std::nullopt,  std::nullopt, m_dir / "home"};
        options.data_folder = m_dir / "data";
        options.cache_folder = m_dir / "cache";
        // Each body gets its own copy of the shared pointer, so the log stays alive as long as any
        // copy of a body does, including one still running on a worker.
        auto log = m_choosers;
        const std::string chosen_folder = m_dir / "home";
        // Answers two fixed paths in the order b, a, so a test can see the order reach the page
        // unchanged.
        options.bodies.open_files_dialog = [log] {
            log->add("open_files_dialog");
            return std::vector<std::string>{"/photos/b.png", "/photos/a.jpg"};
        };
        // Answers an empty optional, a cancelled chooser; the page sees that as null, not as a
        // rejection.
        options.bodies.open_folder_dialog = [log] {
            log->add("open_folder_dialog");
            return std::optional<std::string>{};
        };
        // Answers the chosen folder joined with the proposed name; for example "cover.png" becomes
        // "<dir>/home/cover.png", which SpawnedCommandsRoundTripFromWorkerThreads expects.
        options.bodies.save_file_dialog = [log, chosen_folder](const std::string& name) {
            log->add("save_file_dialog " + name);
            return std::optional<std::string>(chosen_folder + "/" + name);
        };
        return options;
    }

    // A harness with the test page, loaded.
    std::unique_ptr<ShellHarness> open(HarnessOptions harness_options) {
        // EXPECT rather than ASSERT: a page that fails to load is recorded, but the harness is
        // still returned, so the test runs on and fails at its own checks.
        auto harness = std::make_unique<ShellHarness>(std::move(harness_options));
        EXPECT_TRUE(harness->wait_loaded());
        return harness;
    }
    std::unique_ptr<ShellHarness> open() { return open(options()); }

    // Evaluates and fails the test on a script error.
    static json eval(ShellHarness& harness, const std::string& body) {
        // On a script error the failure names the script, and an empty json is returned so the
        // checks that follow fail instead of reading a missing value.
        auto value = harness.eval(body);
        EXPECT_TRUE(value.ok()) << value.error() << "\nin: " << body;
        return value.ok() ? *value : json();
    }

    // invoke from the page: {"ok": result} or {"error": rejection}.
    static json invoke(ShellHarness& harness, const std::string& command, const json& args) {
        // The command and the args are put into the script as JSON text, so quotes in them cannot
        // break the script. A resolved invoke becomes {"ok": value}, so a body answering null
        // gives {"ok": null}, and a rejection becomes {"error": reason}.
        return eval(harness, "try { return {ok: await window.__SHELL__.invoke(" +
                                 json(command).dump() + ", " + args.dump() +
                                 ")}; } catch (e) { return {error: e}; }");
    }

    // The page folds the bytes it got with sum = (sum * 31 + b) mod 1000000007 and reports length,
    // sum and whether the value is a Uint8Array; checksum_of builds the same object on this side,
    // so whole files are compared without passing their bytes back through JSON.
    static json read_bytes(ShellHarness& harness, const std::string& path) {
        return eval(harness,
                    "try { const bytes = await window.__SHELL__.readFileBytes(" +
                        json(path).dump() +
                        "); let sum = 0; for (const b of bytes) sum = (sum * 31 + b) % 1000000007;"
                        " return {ok: {length: bytes.length, sum: sum, typed: bytes instanceof "
                        "Uint8Array}}; }"
                        " catch (e) { return {error: String(e)}; }");
    }

    // Same fold as the page's. Each byte is read as unsigned char, so 0xff counts as 255, as in
    // the page. For "ab": 97, then 97 * 31 + 98 = 3105. The sum stays below 1000000007, so sum *
    // 31 fits easily in long long.
    static json checksum_of(const std::string& bytes) {
        long long sum = 0;
        for (unsigned char b : bytes)
            sum = (sum * 31 + b) % 1000000007;
        // typed is always true here: the expected value describes the Uint8Array that the page
        // must receive.
        return {{"length", bytes.size()}, {"sum", sum}, {"typed", true}};
    }

    TempDir m_dir;
    std::shared_ptr<ChooserLog> m_choosers = std::make_shared<ChooserLog>();
};

// The page must load from the private scheme's URI, and the policy must allow scripts only from
// the page itself or by a sha256 hash.
TEST_F(ShellEndToEnd, PageIsServedFromThePrivateSchemeUnderItsPolicy) {
    auto harness = open();
    EXPECT_STREQ(webkit_web_view_get_uri(harness->view()), shell::page_uri);
    const std::string policy = harness->window().content_policy();
    EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;

    // Reads what the page's own script recorded when it ran, plus the policy meta, the style nonce
    // and two computed styles.
    const json page = eval(*harness, R"(
      return {
        ran: window.pageScriptRan === true,
        bridgeAtStart: window.bridgeAtStart,
        meta: document.querySelector('meta[http-equiv]').content,
        nonce: document.querySelector('style').nonce,
        styled: getComputedStyle(document.getElementById('styled')).color,
        hidden: getComputedStyle(document.getElementById('hidden')).display,
        origin: location.origin,
      };)");
    EXPECT_EQ(page["ran"], true);
    // The bridge object must already exist when the page's first script runs.
    EXPECT_EQ(page["bridgeAtStart"], "object"); // there before the page's script ran
    EXPECT_EQ(page["meta"], policy);
    const std::string nonce = page["nonce"];
    EXPECT_FALSE(nonce.empty());
    // The nonce must be a non-empty run of decimal digits; any other character fails the check and
    // prints the nonce.
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos) << nonce;
    EXPECT_EQ(page["styled"], "rgb(1, 2, 3)"); // the <style> element applies
    EXPECT_EQ(page["hidden"], "none");         // and so do inline style attributes
}

// With the policy meta removed, only the policy delivered with the response is left. The appended
// inline script has a hash the policy does not list, so it must not run, while the page's own
// script still does.
TEST_F(ShellEndToEnd, ThePolicyHeaderAloneIsEnforced) {
    auto harness_options = options();
    harness_options.without_policy_meta = true;
    harness_options.appended_html = "<script>window.tampered = true;</script>";
    auto harness = open(std::move(harness_options));
    const json state = eval(*harness, R"(
      return {ran: window.pageScriptRan === true, tampered: typeof window.tampered,
              metas: document.querySelectorAll('meta[http-equiv]').length};)");
    EXPECT_EQ(state["metas"], 0);
    EXPECT_EQ(state["ran"], true);
    EXPECT_EQ(state["tampered"], "undefined");
}

// The nonce is compared across a reload of the same view, so one harness shows whether a new one
// is drawn for each load.
TEST_F(ShellEndToEnd, TheStyleNonceIsDrawnAnewForEachLoad) {
    auto harness = open();
    const json first = eval(*harness, "return document.querySelector('style').nonce;");
    bool reloaded = false;
    // The handler gets a pointer to the local `reloaded` and sets it once a load reaches
    // WEBKIT_LOAD_FINISHED.
    const gulong handler =
        g_signal_connect(harness->view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                             if (event == WEBKIT_LOAD_FINISHED)
                                 *static_cast<bool*>(flag) = true;
                         }),
                         &reloaded);
    // Reloads the same view. spin_until keeps the main loop turning, which lets the load finish
    // and the handler run.
    webkit_web_view_reload(harness->view());
    ASSERT_TRUE(spin_until([&] { return reloaded; }));
    // Disconnected while `reloaded` still exists; a later load event would otherwise write through
    // a pointer to a finished stack frame.
    g_signal_handler_disconnect(harness->view(), handler);
    const json second = eval(*harness, "return document.querySelector('style').nonce;");
    EXPECT_NE(first, second);
    EXPECT_EQ(eval(*harness, "return window.pageScriptRan === true;"), true);
}

// Three ways for script to get in: an appended inline script, a script element added at run time,
// and eval. The policy must stop all three, and eval must throw EvalError, while the page's hashed
// script still runs.
TEST_F(ShellEndToEnd, ScriptsWhoseHashDiffersDoNotRun) {
    auto harness_options = options();
    harness_options.appended_html = "<script>window.tampered = true;</script>";
    auto harness = open(std::move(harness_options));
    const json state = eval(*harness, R"(
      const added = document.createElement('script');
      added.textContent = 'window.injected = true;';
      document.body.appendChild(added);
      let evaluated = 'ran';
      try { eval('1'); } catch (e) { evaluated = e.name; }
      return {ran: window.pageScriptRan === true, tampered: typeof window.tampered,
              injected: typeof window.injected, evaluated: evaluated};)");
    EXPECT_EQ(state["ran"], true);
    EXPECT_EQ(state["tampered"], "undefined");
    EXPECT_EQ(state["injected"], "undefined");
    EXPECT_EQ(state["evaluated"], "EvalError");
}

// The loopback server counts every connection made to it, so the final check covers all the
// attempts in this test, from the page and from the host side.
TEST_F(ShellEndToEnd, ThePageOpensNoNetworkConnection) {
    LoopbackServer server;
    // A port of 0 means binding failed; the test would then check nothing.
    ASSERT_NE(server.port(), 0);
    auto harness = open();
    const std::string url = server.url("/probe");
    const json tried = eval(*harness, "const url = " + json(url).dump() + R"(;
      const outcome = {};
      try { await fetch(url); outcome.fetch = 'answered'; } catch (e) { outcome.fetch = 'blocked'; }
      outcome.xhr = await new Promise((resolve) => {
        const xhr = new XMLHttpRequest();
        try {
          xhr.open('GET', url);
          xhr.onload = () => resolve('answered');
          xhr.onerror = () => resolve('blocked');
          xhr.send();
        } catch (e) { resolve('blocked'); }
      });
      outcome.image = await new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('answered');
        img.onerror = () => resolve('blocked');
        img.src = url + '.png';
      });
      outcome.socket = await new Promise((resolve) => {
        try {
          const socket = new WebSocket(url.replace('http', 'ws'));
          socket.onopen = () => resolve('answered');
          socket.onerror = () => resolve('blocked');
        } catch (e) { resolve('blocked'); }
      });
      outcome.beacon = navigator.sendBeacon ? String(navigator.sendBeacon(url, 'x')) : 'none';
      outcome.popup = String(window.open(url));
      return outcome;)");
    // Each outcome comes from the page's own error path: a refused request rejects or fires
    // onerror, and window.open answers null.
    EXPECT_EQ(tried["fetch"], "blocked");
    EXPECT_EQ(tried["xhr"], "blocked");
    EXPECT_EQ(tried["image"], "blocked");
    EXPECT_EQ(tried["socket"], "blocked");
    EXPECT_EQ(tried["popup"], "null");

    // Navigating the view away is refused too, whoever asks.
    eval(*harness, "location.href = " + json(url).dump() + "; return null;");
    // The view is also asked to navigate directly from C++, with a URI, with HTML under a foreign
    // base URI and with a file URI; each must be refused like the page's own location change.
    webkit_web_view_load_uri(harness->view(), url.c_str());
    webkit_web_view_load_html(harness->view(), "<p>foreign</p>", url.c_str());
    webkit_web_view_load_uri(harness->view(), "file:///etc/hostname");
    // A fixed wait gives any navigation that was accepted time to commit before the URI is
    // checked.
    spin_for(1500ms);
    EXPECT_STREQ(webkit_web_view_get_uri(harness->view()), shell::page_uri);
    EXPECT_EQ(eval(*harness, "return window.pageScriptRan === true;"), true);
    // Zero covers every attempt above, including the location change and the host-side loads.
    EXPECT_EQ(server.connections(), 0);
}

// Besides the page, the scheme serves only /fs?path= for files in the scope; other paths, other
// hosts and out-of-scope files are refused.
TEST_F(ShellEndToEnd, ThePrivateSchemeServesNothingElse) {
    write_file(m_dir.path() / "outside/secret.png", "secret");
    auto harness = open();
    const json answers =
        eval(*harness, "const secret = " + json(m_dir / "outside/secret.png").dump() + R"(;
      const status = async (url) => {
        try { const r = await fetch(url); return [r.status, await r.text()]; }
        catch (e) { return ['failed', e.name]; }
      };
      return {
        other: await status('/other.html'),
        noPath: await status('/fs'),
        outside: await status('/fs?path=' + encodeURIComponent(secret)),
        otherHost: await status('quillmere://elsewhere/index.html'),
      };)");
    // Another page on the same scheme is not served at all, so fetch itself fails.
    EXPECT_EQ(answers["other"][0], "failed");
    // /fs without a path answers 400.
    EXPECT_EQ(answers["noPath"][0], 400);
    // A path outside the scope answers 403, and the body names the refused path as given.
    EXPECT_EQ(answers["outside"], json::array({403, "path not allowed on the configured scope: " +
                                                        m_dir / "outside/secret.png"}));
    EXPECT_EQ(answers["otherHost"][0], "failed");
}

// 200 sequential invokes of copy_file with no args; each is rejected for the missing key, so
// `answered` counts rejections, and the average time per round trip is printed and kept under 20
// ms.
TEST_F(ShellEndToEnd, InvokeRoundTripsAreQuick) {
    auto harness = open();
    const json timed = eval(*harness, R"(
      const start = performance.now();
      let answered = 0;
      for (let i = 0; i < 200; ++i) {
        try { await window.__SHELL__.invoke('copy_file', {}); } catch (e) { answered++; }
      }
      return {answered, ms: (performance.now() - start) / 200};)");
    EXPECT_EQ(timed["answered"], 200);
    std::cerr << "[ measure  ] one sequential invoke: " << timed["ms"].get<double>() << " ms\n";
    EXPECT_LT(timed["ms"].get<double>(), 20.0);
}

// A 6×4 PNG is written into "tmp", inside the scope. copy_file to a ".jpg" destination must
// produce JPEG bytes, which format_from_bytes tells from the content, not from the name.
TEST_F(ShellEndToEnd, InlineCommandsRoundTripThroughTheBridge) {
    auto harness = open();
    const std::string src = m_dir / "tmp/result.png";
    auto image = imaging::Image::create(6, 4, imaging::ColorType::rgb8);
    ASSERT_TRUE(image.ok());
    {
        // Opened with open(2) because encode_png writes to a file descriptor.
        const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_TRUE(imaging::encode_png(*image, fd, imaging::PngCompression::fastest).ok());
        ::close(fd);
    }
    const std::string dst = m_dir / "home/saved.jpg";
    EXPECT_EQ(invoke(*harness, "copy_file", {{"src", src}, {"dst", dst}}), json({{"ok", nullptr}}));
    const std::string written = test::read_file(dst);
    EXPECT_EQ(imaging::format_from_bytes(
                  {reinterpret_cast<const std::uint8_t*>(written.data()), written.size()}),
              imaging::ImageFormat::jpeg);

    // A missing source gives the OS error text "No such file or directory (os error 2)".
    EXPECT_EQ(invoke(*harness, "copy_file", {{"src", m_dir / "tmp/none.png"}, {"dst", dst}}),
              json({{"error", "No such file or directory (os error 2)"}}));
    // Missing keys are named in the rejection together with the command.
    EXPECT_EQ(invoke(*harness, "copy_file", json::object()),
              json({{"error", "invalid args `src` for command `copy_file`: command copy_file "
                              "missing required key src"}}));
    // Command names are matched exactly, so a change of case is "not found".
    EXPECT_EQ(invoke(*harness, "Copy_File", {{"src", src}, {"dst", dst}}),
              json({{"error", "command Copy_File not found"}}));

    // Keys the command does not use are ignored. Only the set of keys is compared, because the
    // values depend on the machine running the test.
    const json gpu = invoke(*harness, "detect_gpu", {{"unrelated", 1}});
    ASSERT_TRUE(gpu.contains("ok")) << gpu.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : gpu["ok"].items())
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"gpu_name", "has_cuda", "has_vulkan",
                                              "recommended_engine", "vram_mb"}));
    // Only the presence of "mode" is checked, for the same reason.
    const json probe = invoke(*harness, "get_gpu_info", json::object());
    ASSERT_TRUE(probe.contains("ok")) << probe.dump();
    EXPECT_TRUE(probe["ok"].contains("mode"));
}

// These commands run on worker threads; the checks compare their answers, the log of calls, and
// the thread of each call against the main thread.
TEST_F(ShellEndToEnd, SpawnedCommandsRoundTripFromWorkerThreads) {
    auto harness = open();
    // The order b, a from the chooser body reaches the page unchanged.
    EXPECT_EQ(invoke(*harness, "open_files_dialog", nullptr),
              json({{"ok", json::array({"/photos/b.png", "/photos/a.jpg"})}}));
    // A cancelled folder chooser resolves to null instead of rejecting, so the bare invoke returns
    // null.
    EXPECT_EQ(eval(*harness, "return await window.__SHELL__.invoke('open_folder_dialog');"),
              nullptr);
    EXPECT_EQ(invoke(*harness, "save_file_dialog", {{"filename", "cover.png"}}),
              json({{"ok", m_dir / "home/cover.png"}}));
    // A number where a string is needed is rejected. Only the start of the message is fixed: rfind
    // with position 0 checks that it begins with the prefix.
    const json refused = invoke(*harness, "save_file_dialog", {{"filename", 5}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"].get<std::string>().rfind(
                  "invalid args `filename` for command `save_file_dialog`: ", 0),
              0u);
    // Without a request, upscale_image is rejected before the engine starts, so this call never
    // reaches a chooser.
    EXPECT_EQ(invoke(*harness, "upscale_image", json::object()),
              json({{"error", "invalid args `request` for command `upscale_image`: command "
                              "upscale_image missing required key request"}}));

    // Held until the end of the test so no worker can append while the vectors are read.
    const std::lock_guard lock(m_choosers->mutex);
    EXPECT_EQ(m_choosers->calls,
              (std::vector<std::string>{"open_files_dialog", "open_folder_dialog",
                                        "save_file_dialog cover.png"}));
    // Every chooser call happened on a thread other than the main one.
    for (const auto& id : m_choosers->threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

// A 24×16 RGB image goes through the real engine on the CPU at scale 2, so the answer must be
// 48×32 and report "cpu" mode.
TEST_F(ShellEndToEnd, AnUpscaleRunsOnAWorkerWhileThePageStaysLive) {
    auto harness = open();
    const std::string input = m_dir / "tmp/small.png";
    auto image = imaging::Image::create(24, 16, imaging::ColorType::rgb8);
    ASSERT_TRUE(image.ok());
    // The byte pattern i * 7, wrapped to 0–255, keeps the image from being a flat colour.
    for (std::size_t i = 0; i < image->bytes().size(); ++i)
        image->bytes()[i] = static_cast<std::uint8_t>(i * 7);
    {
        const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_TRUE(imaging::encode_png(*image, fd, imaging::PngCompression::fastest).ok());
        ::close(fd);
    }
    // The output goes into "home", inside the scope. force_cpu makes the result independent of any
    // graphics card.
    const json request = {{"input_path", input},
                          {"output_path", m_dir / "home/.qm_upscaler_tmp_1.png"},
                          {"model", "realesrgan-x4plus"},
                          {"scale", 2},
                          {"target_size", nullptr},
                          {"fit_mode", nullptr},
                          {"output_format", "png"},
                          {"jpg_quality", nullptr},
                          {"force_cpu", true}};
    const json result = invoke(*harness, "upscale_image", {{"request", request}});
    ASSERT_TRUE(result.contains("ok")) << result.dump();
    EXPECT_EQ(result["ok"]["success"], true) << result.dump();
    EXPECT_EQ(result["ok"]["width"], 48);
    EXPECT_EQ(result["ok"]["height"], 32);
    EXPECT_EQ(result["ok"]["mode"], "cpu");
}

// One MiB of bytes from a fixed seed, so runs are repeatable. Files directly in "tmp" and below
// "home" can be read, and a missing file gives the OS error text.
TEST_F(ShellEndToEnd, ReadFileBytesInsideTheScope) {
    std::string bytes(1 << 20, '\0');
    std::mt19937 random(7);
    for (auto& b : bytes)
        b = static_cast<char>(random());
    write_file(m_dir.path() / "tmp/random.bin", bytes);
    write_file(m_dir.path() / "home/Pictures/photo.png", "png bytes");
    auto harness = open();
    EXPECT_EQ(read_bytes(*harness, m_dir / "tmp/random.bin"), json({{"ok", checksum_of(bytes)}}));
    EXPECT_EQ(read_bytes(*harness, m_dir / "home/Pictures/photo.png"),
              json({{"ok", checksum_of("png bytes")}}));
    EXPECT_EQ(read_bytes(*harness, m_dir / "home/Pictures/none.png"),
              json({{"error", "No such file or directory (os error 2)"}}));
}

// Each path is refused, and the message echoes it as given: a file outside, a hidden folder under
// home, a ".." that climbs out of home, a link inside home whose target is in a hidden folder, an
// absolute system path and a relative path.
TEST_F(ShellEndToEnd, ReadFileBytesOutsideTheScopeIsRefusedWithThePath) {
    write_file(m_dir.path() / "outside/secret.png", "secret");
    write_file(m_dir.path() / "home/.cache/thumb.png", "hidden");
    // The link itself sits in home with a visible name; it is refused because its target is not in
    // the scope.
    std::filesystem::create_symlink(m_dir / "home/.cache/thumb.png", m_dir / "home/thumb_link.png");
    auto harness = open();
    for (const std::string& path :
         {m_dir / "outside/secret.png", m_dir / "home/.cache/thumb.png",
          m_dir / "home/../outside/secret.png", m_dir / "home/thumb_link.png",
          std::string("/etc/hostname"), std::string("relative.png")}) {
        EXPECT_EQ(read_bytes(*harness, path),
                  json({{"error", "path not allowed on the configured scope: " + path}}))
            << path;
    }
}

// A 50 MiB file read through the bridge must arrive whole and within 4 s; the time is printed.
TEST_F(ShellEndToEnd, ALargeFileArrivesQuickly) {
    std::string bytes(50 << 20, '\0');
    std::mt19937 random(11);
    // Only every 4096th byte is drawn from the generator, 12800 in all, which keeps the setup fast
    // while the content stays varied.
    for (std::size_t i = 0; i < bytes.size(); i += 4096)
        bytes[i] = static_cast<char>(random());
    write_file(m_dir.path() / "tmp/large.bin", bytes);
    auto harness = open();
    const json timed =
        eval(*harness, "const start = performance.now();"
                       "const bytes = await window.__SHELL__.readFileBytes(" +
                           json(m_dir / "tmp/large.bin").dump() +
                           "); return {length: bytes.length, ms: performance.now() - start};");
    EXPECT_EQ(timed["length"], bytes.size());
    std::cerr << "[ measure  ] readFileBytes of 50 MiB: " << timed["ms"].get<double>() << " ms\n";
    // Measured at 0.6 to 1.2 s here; a file stream took over 6 s.
    EXPECT_LT(timed["ms"].get<double>(), 4000.0);
}

// The drag signals are driven directly on the window. URIs are percent-decoded into paths
// ("b%20c.png" becomes "b c.png"), and the non-file URI is left out of the paths the page
// receives.
TEST_F(ShellEndToEnd, DropEventsReachThePageInGtksOrder) {
    write_file(m_dir.path() / "outside/a.png", "a");
    write_file(m_dir.path() / "outside/b c.png", "b");
    auto harness = open();
    const std::string a = m_dir / "outside/a.png";
    const std::string b = m_dir / "outside/b c.png";
    const std::vector<std::string> uris = {"file://" + a, "file://" + m_dir / "outside/b%20c.png",
                                           "https://example.invalid/not-a-file.png"};

    // Over the window and away again.
    harness->window().drag_hovered(uris);
    // A hover followed by a leave must reach the page as file-drop-cancelled, with a null payload.
    harness->window().drag_left();
    spin_for(200ms);
    // Over the window and dropped: GTK reports a leave right before the drop.
    harness->window().drag_hovered(uris);
    harness->window().drag_left();
    harness->window().drag_dropped(uris);
    spin_for(200ms);
    const json events = eval(*harness, "return window.events;");
    const json paths = json::array({a, b});
    EXPECT_EQ(events, json::array({json::array({"file-drop-hover", paths}),
                                   json::array({"file-drop-cancelled", nullptr}),
                                   json::array({"file-drop-hover", paths}),
                                   json::array({"file-drop", paths})}));
}

// A real drag under X: a second window of this process offers file URIs as
// the desktop's file manager would, and xdotool moves the pointer from it
// onto the web view (started asynchronously, while the main loop turns).
class DragSource {
public:
    // The window is placed at 0, 0 and sized 120×120, so the point (60, 60) that
    // drag_with_the_pointer presses lies inside it on a display with no window manager.
    explicit DragSource(std::vector<std::string> uris) : m_uris(std::move(uris)) {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), "drag source");
        gtk_window_set_default_size(GTK_WINDOW(m_window), 120, 120);
        gtk_window_move(GTK_WINDOW(m_window), 0, 0);
        // A single target, "text/uri-list", with the copy action, started by button 1.
        GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(m_window, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
        // Builds the NULL-terminated array that gtk_selection_data_set_uris takes, from pointers
        // into m_uris, which lives as long as this object.
        g_signal_connect(m_window, "drag-data-get",
                         G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint,
                                        guint, gpointer self) {
                             auto* source = static_cast<DragSource*>(self);
                             std::vector<gchar*> list;
                             for (auto& uri : source->m_uris)
                                 list.push_back(uri.data());
                             list.push_back(nullptr);
                             gtk_selection_data_set_uris(data, list.data());
                         }),
                         this);
        gtk_widget_show_all(m_window);
    }
    // Destroying the window ends the drag source with it.
    ~DragSource() { gtk_widget_destroy(m_window); }
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;
    GtkWidget* widget() const { return m_window; }

private:
    std::vector<std::string> m_uris;
    GtkWidget* m_window = nullptr;
};

// Runs xdotool with `args` and keeps the main loop turning until it ends.
bool drive_pointer(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = "xdotool";
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    // The child is not reaped by GLib, so the child watch below can report its end; if xdotool
    // cannot be started, the failure is recorded and false is returned.
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return false;
    }
    // The child watch sets `ended` and closes the pid. spin_until keeps the main loop turning
    // meanwhile, which is what lets GTK answer the drag that xdotool is performing.
    bool ended = false;
    g_child_watch_add(
        pid,
        +[](GPid child, gint, gpointer flag) {
            *static_cast<bool*>(flag) = true;
            g_spawn_close_pid(child);
        },
        &ended);
    return spin_until([&] { return ended; }, 30s);
}

// g_filename_to_uri escapes the path, for example "dragged one.png" becomes "dragged%20one.png",
// and GCharPtr frees the returned text.
std::string uri_of(const std::string& path) {
    const shell::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri.get();
}

// Drags `path` with the real pointer from a DragSource onto the middle of the
// harness's view, then releases the button there (`drop`) or back over the
// source window; true once xdotool is done and the events had time to arrive.
bool drag_with_the_pointer(ShellHarness& harness, const std::string& path, bool drop) {
    DragSource source({uri_of(path)});
    // The pointer must not move before the source window is mapped, or the press would miss it.
    if (!spin_until([&] { return gtk_widget_get_mapped(source.widget()); })) {
        ADD_FAILURE() << "the drag source never appeared";
        return false;
    }
    // A short wait before the press.
    spin_for(300ms);
    int x = 0;
    int y = 0;
    // The view's origin in root coordinates, to which the offsets below are added.
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(harness.view())), &x, &y);
    // On a drop, the button is released 10 pixels beyond the hover point, still over the view;
    // otherwise it is released back over the source at (60, 60).
    const std::string release_x = drop ? std::to_string(x + 410) : "60";
    const std::string release_y = drop ? std::to_string(y + 310) : "60";
    // --sync waits for the first move to take effect. The move to (80, 80) while the button is
    // held starts the drag from the source; the sleeps give GTK time to handle each step.
    const bool driven = drive_pointer({"mousemove",
                                       "--sync",
                                       "60",
                                       "60",
                                       "mousedown",
                                       "1",
                                       "sleep",
                                       "0.2",
                                       "mousemove",
                                       "80",
                                       "80",
                                       "sleep",
                                       "0.2",
                                       "mousemove",
                                       std::to_string(x + 400),
                                       std::to_string(y + 300),
                                       "sleep",
                                       "0.4",
                                       "mousemove",
                                       release_x,
                                       release_y,
                                       "sleep",
                                       "0.4",
                                       "mouseup",
                                       "1",
                                       "sleep",
                                       "0.3"});
    // Time for the last drag events to reach the page after xdotool ends.
    spin_for(500ms);
    return driven;
}

// A real pointer drag with a space in the name. It must end in a file-drop for the decoded path
// with no cancel on the way, must not navigate the view, and must add the file to the scope so its
// bytes can be read.
TEST_F(ShellEndToEnd, ARealDragFromAnotherWindowIsDroppedAndNeverOpened) {
    write_file(m_dir.path() / "outside/dragged one.png", "dragged");
    const std::string dragged = m_dir / "outside/dragged one.png";
    auto harness = open();
    ASSERT_TRUE(drag_with_the_pointer(*harness, dragged, true));
    const json events = eval(*harness, "return window.events;");
    ASSERT_FALSE(events.empty()) << "no drop event arrived";
    // Only the first and last events are fixed, because a real pointer may send several hovers in
    // between.
    EXPECT_EQ(events.front(), json::array({"file-drop-hover", json::array({dragged})}));
    EXPECT_EQ(events.back(), json::array({"file-drop", json::array({dragged})}));
    for (const auto& event : events)
        EXPECT_NE(event[0], "file-drop-cancelled") << events.dump();
    EXPECT_STREQ(webkit_web_view_get_uri(harness->view()), shell::page_uri);
    EXPECT_EQ(read_bytes(*harness, dragged), json({{"ok", checksum_of("dragged")}}));
}

// Released back over the source, so the page sees one hover followed by one cancel.
TEST_F(ShellEndToEnd, ARealDragThatLeavesAgainIsCancelled) {
    write_file(m_dir.path() / "outside/a.png", "a");
    const std::string dragged = m_dir / "outside/a.png";
    auto harness = open();
    ASSERT_TRUE(drag_with_the_pointer(*harness, dragged, false));
    EXPECT_EQ(eval(*harness, "return window.events;"),
              json::array({json::array({"file-drop-hover", json::array({dragged})}),
                           json::array({"file-drop-cancelled", nullptr})}));
    // Nothing was dropped, so nothing was added to the scope.
    EXPECT_TRUE(read_bytes(*harness, dragged).contains("error"));
}

// Before the drop, both files are refused. After it, each dropped file can be read, even one in a
// hidden folder, and so can the dropped folder's visible direct children; its hidden files, its
// subfolders and other files beside it stay refused.
TEST_F(ShellEndToEnd, ADropWidensTheScope) {
    write_file(m_dir.path() / "outside/a.png", "a");
    write_file(m_dir.path() / "outside/folder/direct.png", "direct");
    write_file(m_dir.path() / "outside/folder/.hidden.png", "hidden");
    write_file(m_dir.path() / "outside/folder/nested/deep.png", "deep");
    write_file(m_dir.path() / "home/.cache/thumb.png", "thumb");
    auto harness = open();
    const std::string a = m_dir / "outside/a.png";
    const std::string thumb = m_dir / "home/.cache/thumb.png";
    ASSERT_TRUE(read_bytes(*harness, a).contains("error"));
    ASSERT_TRUE(read_bytes(*harness, thumb).contains("error"));

    harness->window().drag_dropped(
        {"file://" + a, "file://" + m_dir / "outside/folder", "file://" + thumb});
    // Time for the drop to be processed before the scope is checked.
    spin_for(100ms);
    EXPECT_EQ(read_bytes(*harness, a), json({{"ok", checksum_of("a")}}));
    EXPECT_EQ(read_bytes(*harness, thumb), json({{"ok", checksum_of("thumb")}}));
    EXPECT_EQ(read_bytes(*harness, m_dir / "outside/folder/direct.png"),
              json({{"ok", checksum_of("direct")}}));
    EXPECT_TRUE(read_bytes(*harness, m_dir / "outside/folder/.hidden.png").contains("error"));
    EXPECT_TRUE(read_bytes(*harness, m_dir / "outside/folder/nested/deep.png").contains("error"));
    EXPECT_TRUE(read_bytes(*harness, m_dir / "outside/other.png").contains("error"));
}

// The payload strings try to break out of a quoted script string, to close the script element, and
// to use a line separator, a backslash and a newline, and non-ASCII text. They must all arrive as
// they were sent, and window.pwned must stay undefined.
TEST_F(ShellEndToEnd, EventPayloadsArriveUnchangedWhateverTheyHold) {
    auto harness = open();
    const json payload =
        json::array({"\"]); window.pwned = 1; //", "</script><script>window.pwned = 2</script>",
                     "line\xe2\x80\xa8separator", "back\\slash\nline", "\xc3\xbc\xe2\x9c\x93"});
    harness->window().emit_event("file-drop", payload);
    spin_for(200ms);
    EXPECT_EQ(eval(*harness, "return {events: window.events, pwned: typeof window.pwned};"),
              json({{"events", json::array({json::array({"file-drop", payload})})},
                    {"pwned", "undefined"}}));
}

// The folder chooser blocks on the shared future until the test releases it. `asked` shows the
// worker is inside the body, so the window is closed while the call is still pending.
TEST_F(ShellEndToEnd, AReplyAfterTheWindowIsGoneIsDropped) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto asked = std::make_shared<std::atomic<bool>>(false);
    auto harness_options = options();
    // The lambda holds copies of the shared future and the atomic flag, so both stay alive on the
    // worker whatever the test's stack is doing.
    harness_options.bodies.open_folder_dialog = [released, asked] {
        *asked = true;
        released.wait();
        return std::optional<std::string>("/late");
    };
    auto harness = open(std::move(harness_options));
    eval(*harness, "window.__SHELL__.invoke('open_folder_dialog'); return null;");
    ASSERT_TRUE(spin_until([&] { return asked->load(); }));
    // The window closes before the body is released; its answer can only arrive afterwards.
    harness->close();
    release->set_value();
    // The worker answers, its reply is posted here and finds no window: the
    // task ends and nothing is delivered into the destroyed view.
    EXPECT_TRUE(spin_until([] { return platform::WorkerPool::shared().busy_count() == 0; }));
    // Extra time for a stray delivery to crash the process, if there were one.
    spin_for(300ms);
}

// The window must open at 900×700, centred on the primary monitor to within 2 pixels, with the
// test title and an icon. Shrinking it to 400×300 must still leave the view at least 720×560.
TEST_F(ShellEndToEnd, TheWindowOpensCentredAndKeepsItsMinimumSize) {
    auto harness = open();
    GtkWindow* window = harness->window().window();
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    spin_for(200ms);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 700);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &screen);
    EXPECT_NEAR(x, (screen.width - 900) / 2, 2);
    EXPECT_NEAR(y, (screen.height - 700) / 2, 2);
    EXPECT_STREQ(gtk_window_get_title(window), "Quillmere Upscaler test");
    EXPECT_NE(gtk_window_get_icon(window), nullptr);

    // Asks for a size below the minimum; the size actually applied is read from the view's
    // allocation after the loop has turned.
    gtk_window_resize(window, 400, 300);
    spin_for(500ms);
    GtkAllocation allocation{};
    gtk_widget_get_allocation(GTK_WIDGET(harness->view()), &allocation);
    EXPECT_GE(allocation.width, 720);
    EXPECT_GE(allocation.height, 560);
}

// The local-storage child: one run of the window with the test page, which
// runs `script` and prints its JSON answer.
int storage_child(const std::string& data_folder, const std::string& script) {
    HarnessOptions harness_options;
    harness_options.data_folder = data_folder;
    harness_options.cache_folder = data_folder + "-cache";
    harness_options.scope_folders = {};
    ShellHarness harness(std::move(harness_options));
    if (!harness.wait_loaded())
        return 2;
    auto value = harness.eval(script);
    if (!value) {
        std::cerr << value.error() << "\n";
        return 3;
    }
    // std::endl flushes, so the parent reads the answer through its pipe.
    std::cout << value->dump() << std::endl;
    harness.close();
    return 0;
}

// Sets `status` to the exit code, or to -1 when the spawn fails or the child does not exit
// normally, and returns everything the child wrote to stdout. The child's stderr is shown only
// when it failed.
std::string run_child(const std::vector<std::string>& args, int& status) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    GError* error = nullptr;
    gint wait_status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                      &wait_status, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        status = -1;
        return "";
    }
    status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    std::string text = out ? out : "";
    if (status != 0 && err)
        std::cerr << err;
    g_free(out);
    g_free(err);
    return text;
}

// Two separate processes share one data folder. The first run finds nothing (null) and stores
// "de"; the second must read "de", which shows local storage is written to that folder and read
// again by a new process.
TEST_F(ShellEndToEnd, LocalStorageIsKeptAcrossTwoRuns) {
    const std::string data = m_dir / "persistent";
    int status = -1;
    const std::string first = run_child(
        {self_executable, "--storage-child", data,
         "const before = localStorage.getItem('qm_lang'); localStorage.setItem('qm_lang', 'de');"
         " return before;"},
        status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(json::parse(first), nullptr);
    const std::string second = run_child(
        {self_executable, "--storage-child", data, "return localStorage.getItem('qm_lang');"},
        status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(json::parse(second), "de");
}

// The real application binary.
class Application : public ::testing::Test {
protected:
    // Runs the binary with `environment` changes; answers exit status and stderr.
    static int run(const std::vector<std::string>& unset, const std::vector<std::string>& set,
                   std::string& errors, std::function<void(GPid)> while_running = {},
                   const std::vector<std::string>& files = {}) {
        // A copy of this process's environment: the names in `unset` are removed, then each
        // "NAME=value" in `set` is split at its first '=' and set, replacing any earlier value.
        gchar** env = g_get_environ();
        for (const auto& name : unset)
            env = g_environ_unsetenv(env, name.c_str());
        for (const auto& entry : set) {
            const auto eq = entry.find('=');
            env = g_environ_setenv(env, entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(),
                                   TRUE);
        }
        // The binary, followed by the files to pass on its command line.
        std::vector<const char*> argv = {QM_APP_BINARY};
        for (const auto& file : files)
            argv.push_back(file.c_str());
        argv.push_back(nullptr);
        GPid pid = 0;
        gint err_fd = -1;
        GError* error = nullptr;
        // Only stderr is piped back; stdout and stdin are inherited.
        const bool started = g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv.data()), env,
                                                      G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                                      &pid, nullptr, nullptr, &err_fd, &error);
        // The environment copy is freed right after the spawn, whether or not it succeeded.
        g_strfreev(env);
        if (!started) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return -1;
        }
        // The callback runs on this thread before waiting starts, so while it runs the child's
        // stderr is not yet being read.
        if (while_running)
            while_running(pid);
        int status = 0;
        // Bounded: a hung binary fails the test instead of the whole run.
        for (int i = 0; i < 600; ++i) {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                break;
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(50ms);
            if (i == 599) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the application did not end";
            }
        }
        char buffer[4096];
        ssize_t n = 0;
        // stderr is read to its end only after the child has ended.
        while ((n = ::read(err_fd, buffer, sizeof buffer)) > 0)
            errors.append(buffer, static_cast<std::size_t>(n));
        ::close(err_fd);
        g_spawn_close_pid(pid);
        // A killed child reports 128 plus the signal number, as shells do; SIGKILL gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Its data and cache folders inside the test's folder.
    std::vector<std::string> private_folders() const {
        // Entries in the "NAME=value" form that run expects.
        return {"XDG_DATA_HOME=" + m_dir / "data", "XDG_CACHE_HOME=" + m_dir / "cache"};
    }

    TempDir m_dir;
};

// The icon has 10 bytes, not 32×32 RGBA, so run_application must fail before the handler runs,
// print the application's error line and end with 101.
TEST(RunApplication, AFailedBuildSaysWhyAndEndsWith101) {
    shell::ShellConfig config;
    config.product_name = "Quillmere Upscaler";
    config.identifier = "com.quillmere.upscaler.e2e";
    config.window = {"main", "broken", 900, 700, 720, 560, true, true, true};
    // Only the length of this icon counts here.
    const std::array<std::uint8_t, 10> too_small_icon{};
    config.icon_rgba = too_small_icon;
    int argc = 1;
    // argv needs writable strings, so the program name is a char array and not a literal.
    char name[] = "quillmere-upscaler";
    char* args[] = {name, nullptr};
    char** argv = args;
    bool handler_called = false;
    ::testing::internal::CaptureStderr();
    const int status = shell::run_application(
        argc, argv, std::move(config),
        [&](const platform::AppHandle&, platform::Invocation) { handler_called = true; });
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    EXPECT_EQ(errors,
              "Error running Quillmere Upscaler: the window icon is not 32 × 32 RGBA pixels\n");
    EXPECT_FALSE(handler_called);
}

// With neither display variable set, the toolkit cannot open a display. The run must end with 101
// and the toolkit's own message, without the application's "Error running" line.
TEST_F(Application, WithoutADisplayItEndsWith101AndTheToolkitsMessage) {
    std::string errors;
    const int status =
        run({"DISPLAY", "WAYLAND_DISPLAY"}, {"XDG_DATA_HOME=" + m_dir.str()}, errors);
    EXPECT_EQ(status, 101);
    EXPECT_NE(errors.find("cannot open display"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Error running Quillmere Upscaler"), std::string::npos) << errors;
}

// The shown window named `title`, searched through the X server.
Window find_window(Display* display, Window root, const std::string& title) {
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        char* name = nullptr;
        // XFetchName answers nonzero with a name that must be freed; unnamed windows are only
        // searched through.
        if (XFetchName(display, children[i], &name) && name != nullptr) {
            XWindowAttributes attributes{};
            // GTK's client leader carries the title too, but is never shown.
            if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable)
                found = children[i];
            XFree(name);
        }
        if (found == 0)
            found = find_window(display, children[i], title);
    }
    if (children)
        XFree(children);
    return found;
}

// The application's window once it is shown, or 0 after 15 s.
Window wait_for_window(Display* display) {
    Window window = 0;
    for (int i = 0; i < 300 && window == 0; ++i) {
        window = find_window(display, DefaultRootWindow(display), "Quillmere Upscaler");
        if (window == 0)
            std::this_thread::sleep_for(50ms);
    }
    return window;
}

// What a window manager's close button sends.
void close_like_a_window_manager(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// The window is looked up through the X server while the binary runs, its size is read once it is
// viewable, and then it is closed as a window manager would close it; the binary must end with 0.
TEST_F(Application, StartsWithItsWindowAndEndsWithZeroWhenClosed) {
    std::string errors;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    bool closed = false;
    int width = 0;
    int height = 0;
    const int status = run({}, private_folders(), errors, [&](GPid) {
        const Window window = wait_for_window(display);
        // An ASSERT here returns only from the lambda. `closed` then stays false, and run waits
        // out its 30 s and kills the binary.
        ASSERT_NE(window, 0u) << "no window named Quillmere Upscaler appeared";
        XWindowAttributes attributes{};
        // Waits up to 5 s, 100 polls of 50 ms, for the window to become viewable.
        for (int i = 0; i < 100; ++i) {
            XGetWindowAttributes(display, window, &attributes);
            if (attributes.map_state == IsViewable)
                break;
            std::this_thread::sleep_for(50ms);
        }
        width = attributes.width;
        height = attributes.height;
        std::this_thread::sleep_for(1s); // let the page load
        close_like_a_window_manager(display, window);
        closed = true;
    });
    XCloseDisplay(display);
    EXPECT_TRUE(closed);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 700);
    EXPECT_EQ(status, 0) << errors;
}

// A PNG of one colour, written with the toolkit's own encoder.
void write_plain_png(const std::string& path, guint32 rgba) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 48);
    gdk_pixbuf_fill(pixbuf, rgba);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

// How many pixels of the window's picture area (its left part) are close to
// the colour (r, g, b).
int pixels_near(Display* display, Window window, int r, int g, int b) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    const int width = attributes.width * 6 / 10;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0;
    int count = 0;
    for (int y = 0; y < attributes.height; y += 4) {
        for (int x = 0; x < width; x += 4) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // Each pixel is read as 0xRRGGBB, as a 24-bit TrueColor visual stores it.
            const int pr = static_cast<int>((pixel >> 16) & 0xff);
            const int pg = static_cast<int>((pixel >> 8) & 0xff);
            const int pb = static_cast<int>(pixel & 0xff);
            // A sample counts when every channel is within 23 of the target.
            if (std::abs(pr - r) < 24 && std::abs(pg - g) < 24 && std::abs(pb - b) < 24)
                ++count;
        }
    }
    XDestroyImage(image);
    return count;
}

// A file on the command line opens in the new window; a second start with
// another file hands it over the session bus to the running window and ends.
TEST_F(Application, FilesOnTheCommandLineOpenInTheRunningWindow) {
    // The children inherit the private bus's address; bringing it up takes
    // DISPLAY away (against autolaunching a bus), so it is put back.
    const std::string display_name = g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "";
    // A private session bus, so the second start can find the first over it; it comes up before
    // anything is started.
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
    // Put back right after the bus comes up, so the children can still reach the display.
    g_setenv("DISPLAY", display_name.c_str(), TRUE);
    const std::string red = m_dir / "IMG_0001.PNG";
    const std::string blue = m_dir / "second.png";
    // Fully opaque red and blue in the 0xRRGGBBAA form of write_plain_png.
    write_plain_png(red, 0xff0000ffu);
    write_plain_png(blue, 0x0000ffffu);
    const std::vector<std::string> env = private_folders();

    std::string errors;
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // Filled in by the callback, which runs while the first binary is up.
    int red_first = 0, blue_first = 0, red_after = 0, blue_after = 0, second_status = -1;
    const int status = run({}, env, errors,
                           [&](GPid) {
                               const Window window = wait_for_window(display);
                               ASSERT_NE(window, 0u);
                               // Polls up to 10 s, every 100 ms, until at least 100 red samples
                               // show.
                               for (int i = 0; i < 100 && red_first < 100; ++i) {
                                   std::this_thread::sleep_for(100ms);
                                   red_first = pixels_near(display, window, 255, 0, 0);
                               }
                               // Blue must be absent before the second start.
                               blue_first = pixels_near(display, window, 0, 0, 255);

                               std::string second_errors;
                               // Runs inside the first binary's callback; the second start must
                               // hand its file over the bus and end with 0 while the first window
                               // stays open.
                               second_status = run({}, env, second_errors, {}, {blue});
                               // The running window must switch to blue within 10 s.
                               for (int i = 0; i < 100 && blue_after < 100; ++i) {
                                   std::this_thread::sleep_for(100ms);
                                   blue_after = pixels_near(display, window, 0, 0, 255);
                               }
                               // After the hand-over, red must be gone, so the new file replaced
                               // the first instead of being shown beside it.
                               red_after = pixels_near(display, window, 255, 0, 0);
                               close_like_a_window_manager(display, window);
                           },
                           {red});
    XCloseDisplay(display);
    // The bus comes down only after both binaries have ended.
    g_test_dbus_down(bus);
    g_object_unref(bus);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_EQ(second_status, 0);
    EXPECT_GE(red_first, 100) << "the file of the command line is not shown";
    EXPECT_EQ(blue_first, 0);
    EXPECT_GE(blue_after, 100) << "the second start's file did not reach the running window";
    EXPECT_EQ(red_after, 0);
}

} // namespace
} // namespace qm::e2e

int main(int argc, char** argv) {
    // Read later by run_child to start this binary again.
    qm::e2e::self_executable = argv[0];
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (listing)
        return RUN_ALL_TESTS();

    // A child for the local-storage test inherits the parent's display.
    const bool child = argc == 4 && std::strcmp(argv[1], "--storage-child") == 0;
    // A storage child uses the display it inherited from its parent, so only the parent makes sure
    // an Xvfb is running.
    if (!child && !qm::test::XvfbDisplay::ensure()) {
        std::cerr << "Xvfb could not be started\n";
        return 1;
    }
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // Every start of the application is its own instance here: on a shared
    // session bus, binaries of tests running side by side would hand their
    // files to each other. The test of that hand-over brings its own bus.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // GTK starts only after the environment above is set, because GLib reads some of it once at
    // start.
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "no display\n";
        return 1;
    }
    // After gtest has taken its own flags out, a child's argv is exactly the program,
    // --storage-child, the data folder and the script.
    if (child)
        return qm::e2e::storage_child(argv[2], argv[3]);
    return RUN_ALL_TESTS();
}
