// The dispatcher with recording bodies: a table of invocations (unknown and
// wrong-case names, missing and mistyped arguments, unrelated keys, body
// errors and stray exceptions) and what each answers; then the threading
// contract: inline commands answer inside dispatch on the calling thread,
// spawned ones (argument errors included) only later from a worker, and two
// spawned upscales run at the same time on the real shared pool.
#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qm::app {
namespace {

using namespace std::chrono_literals;

// Every body call and every upscale log entry sees this executable path, which is why
// "/opt/qm-test/quillmere-upscaler" appears in the expected body_call strings of the upscale
// cases.
platform::AppHandle test_handle() {
    return platform::AppHandle::for_executable("/opt/qm-test/quillmere-upscaler",
                                               {"PATH=/nowhere"});
}

// What the recording bodies saw.
struct Calls {
    // Bodies run wherever the spawner runs tasks, and that is a pool worker in some tests, so add
    // takes the lock. The table test reads log only after every task has finished.
    std::mutex mutex;
    std::vector<std::string> log;
    void add(std::string entry) {
        const std::lock_guard lock(mutex);
        log.push_back(std::move(entry));
    }
};

// Width 8, height 6 and mode "cpu" are fixed here, so they recur in the expected JSON of
// UpscaleRuns and BatchRuns whatever request is sent.
upscaler::UpscaleResult finished(const std::string& path) {
    return upscaler::make_finished_result(path, 8, 6, "cpu");
}

// Each body appends one log entry naming itself and its arguments. That lets a case check that
// exactly one body ran, with which inputs, or that none ran. Certain inputs pick error paths: dst
// "/fail" returns an error, dst "/throw" throws, filename "cancel.png" cancels and input
// "/missing.png" fails.
CommandBodies recording_bodies(Calls& calls) {
    CommandBodies bodies;
    bodies.show_in_folder = [&calls](const std::string& path) -> Result<void> {
        calls.add("show_in_folder " + path);
        return {};
    };
    bodies.copy_file = [&calls](const std::string& src, const std::string& dst) -> Result<void> {
        calls.add("copy_file " + src + " " + dst);
        // The error text is returned exactly as the dispatcher must pass it on; the
        // CopyErrorUnchanged case expects this string unchanged in the answer.
        if (dst == "/fail")
            return make_error("No such file or directory (os error 2)");
        // The exception is not caught here, so the StrayExceptionBecomesText case checks that the
        // dispatcher turns it into the failed answer "internal error: boom" instead of letting it
        // escape.
        if (dst == "/throw")
            throw std::runtime_error("boom");
        return {};
    };
    bodies.detect_gpu = [&calls](const platform::AppHandle&) {
        calls.add("detect_gpu");
        upscaler::GpuInfo info;
        info.has_vulkan = true;
        info.recommended_engine = "vulkan";
        return info;
    };
    bodies.get_gpu_info = [&calls](const platform::AppHandle&) {
        calls.add("get_gpu_info");
        return upscaler::GpuProbe{};
    };
    bodies.open_files_dialog = [&calls] {
        calls.add("open_files_dialog");
        // The three paths test three things. They are deliberately unsorted, to show order is
        // kept. One holds quotes that JSON must escape. One holds a byte that is not valid UTF-8,
        // which the expected answer shows replaced by the U+FFFD replacement character.
        return std::vector<std::string>{"/b.png", "/a \"quoted\".jpg", std::string("/bad\xff.png")};
    };
    bodies.open_folder_dialog = [&calls] {
        calls.add("open_folder_dialog");
        // An empty optional stands for a cancelled chooser and is answered as the JSON text
        // "null".
        return std::optional<std::string>{};
    };
    bodies.save_file_dialog = [&calls](const std::string& name) -> std::optional<std::string> {
        calls.add("save_file_dialog " + name);
        if (name == "cancel.png")
            return std::nullopt;
        return "/chosen/" + name;
    };
    bodies.upscale_image = [&calls](const platform::AppHandle& app,
                                    upscaler::UpscaleRequest request,
                                    upscaler::RunControl&) -> Result<upscaler::UpscaleResult> {
        // Dereferencing the executable path puts it in the log entry, proving the handle passed to
        // dispatch reached the body.
        calls.add("upscale_image " + request.input_path + " " + *app.executable_path());
        if (request.input_path == "/missing.png")
            return make_error("Input nicht gefunden: /missing.png");
        return finished(request.output_path);
    };
    bodies.upscale_batch = [&calls](const platform::AppHandle&,
                                    const upscaler::BatchRequest& request,
                                    upscaler::RunControl&) -> Result<upscaler::BatchResult> {
        calls.add("upscale_batch " + std::to_string(request.input_paths.size()));
        // The batch body ignores the paths it is given apart from their count. It always yields
        // one finished result, so the expected answer reads total 1, success 1, failed 0.
        return upscaler::make_batch_result({finished("/out/a.png")});
    };
    return bodies;
}

// done is set only when the reply fires. thread records which thread answered, so the threading
// tests can compare it with the test thread.
struct Answer {
    bool done = false;
    bool ok = false;
    std::string text;
    std::thread::id thread;
};

// A reply that records its answer, shared with whoever waits for it.
struct Recorder {
    // The reply copies these shared pointers rather than capturing the Recorder itself, so the
    // answer lands in the same place whichever thread fires it and wherever the Recorder lives.
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();
    std::shared_ptr<std::promise<void>> arrived = std::make_shared<std::promise<void>>();
    std::shared_future<void> ready = arrived->get_future().share();

    platform::Reply reply() {
        return platform::Reply([answer = answer, arrived = arrived](bool ok, std::string text) {
            *answer = {true, ok, std::move(text), std::this_thread::get_id()};
            // A std::promise allows set_value only once, so a second answer through the same reply
            // would throw std::future_error.
            arrived->set_value();
        });
    }
    // Returns false after ten seconds instead of hanging, so a missing answer fails the test
    // rather than stalling it.
    bool wait() const { return ready.wait_for(10s) == std::future_status::ready; }
};

// A spawner that keeps tasks until the test runs them.
struct HeldTasks {
    // Tasks are kept in spawn order and run only by run_all on the test thread, so the test
    // controls when spawned work starts.
    std::deque<std::function<void()>> tasks;
    Spawner spawner() {
        // The lambda captures this, so a HeldTasks must outlive any dispatcher holding its
        // spawner. Each test declares it before the dispatcher for that reason.
        return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
    }
    void run_all() {
        // The loop re-checks emptiness each round, so a task that spawns another also gets run
        // before run_all returns.
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
        }
    }
};

// All four fields of a single request; its output_path reappears in the expected UpscaleRuns
// answer. BatchGivenASingleRequest reuses it to show the batch reader refuses this shape.
const char* const valid_request =
    R"({"input_path":"/in.png","output_path":"/home/u/.qm_upscaler_tmp_1.png","model":"m","scale":4})";
const char* const valid_batch =
    R"({"input_paths":["/a.png"],"output_dir":"/out","model":"m","scale":2})";

// name becomes the test name through the lambda at the end of the instantiation, so each must be
// unique and a valid identifier.
struct DispatchCase {
    const char* name;
    const char* command;
    std::string args;
    bool ok;
    std::string text; // the whole answer, or its start when `prefix`
    bool prefix;
    const char* body_call; // what the body saw; nullptr: no body ran
};

class DispatchTable : public ::testing::TestWithParam<DispatchCase> {};

// Running the held tasks after dispatch means inline and spawned commands have both answered by
// the time of the checks. Only the answer's content is compared here, not when it arrived.
TEST_P(DispatchTable, AnswersAsTheCommandTableSays) {
    const auto& c = GetParam();
    Calls calls;
    HeldTasks held;
    const Dispatcher dispatcher(recording_bodies(calls), held.spawner());
    Recorder recorder;
    dispatcher.dispatch(test_handle(), {c.command, c.args, recorder.reply()});
    held.run_all();
    // The remaining checks mean nothing if the reply never fired, so this one stops the test.
    ASSERT_TRUE(recorder.answer->done);
    EXPECT_EQ(recorder.answer->ok, c.ok);
    if (c.prefix) {
        // For prefix cases the expected text is a fixed start such as "invalid type: ", and
        // EXPECT_GT demands that some detail follows it.
        EXPECT_EQ(recorder.answer->text.substr(0, c.text.size()), c.text);
        EXPECT_GT(recorder.answer->text.size(), c.text.size()); // a detail follows
    } else {
        EXPECT_EQ(recorder.answer->text, c.text);
    }
    // The streamed front() is evaluated only when the expectation fails, which is exactly when log
    // is non-empty, so it names the body that ran by mistake.
    if (c.body_call == nullptr)
        EXPECT_TRUE(calls.log.empty()) << calls.log.front();
    else
        EXPECT_EQ(calls.log, (std::vector<std::string>{c.body_call}));
}

// Shared by two cases: an empty object and a JSON null as arguments both report src, the first
// required key, as missing.
const std::string missing_src =
    "invalid args `src` for command `copy_file`: command copy_file missing required key src";

// Among the cases: names match case-sensitively; an empty name leaves two spaces in the message;
// detect_gpu and open_folder_dialog ignore their arguments, detect_gpu even when they are not
// JSON; malformed JSON for copy_file is reported against src.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchTable,
    ::testing::Values(
        DispatchCase{"UnknownName", "resize_image", "{}", false, "command resize_image not found",
                     false, nullptr},
        DispatchCase{
            "ShowInFolderWithoutPath", "show_in_folder", "{}", false,
            "invalid args `path` for command `show_in_folder`: command show_in_folder missing "
            "required key path",
            false, nullptr},
        DispatchCase{"ShowInFolder", "show_in_folder", R"({"path":"/out/cover.jpg"})", true, "null",
                     false, "show_in_folder /out/cover.jpg"},
        DispatchCase{"WrongCase", "Copy_File", R"({"src":"a","dst":"b"})", false,
                     "command Copy_File not found", false, nullptr},
        DispatchCase{"EmptyName", "", "{}", false, "command  not found", false, nullptr},
        DispatchCase{"CopyWithoutArguments", "copy_file", "{}", false, missing_src, false, nullptr},
        DispatchCase{"CopyArgumentsNotAnObject", "copy_file", "null", false, missing_src, false,
                     nullptr},
        DispatchCase{"CopyMissingDestination", "copy_file", R"({"src":"a"})", false,
                     "invalid args `dst` for command `copy_file`: command copy_file missing "
                     "required key dst",
                     false, nullptr},
        DispatchCase{"CopySourceNotText", "copy_file", R"({"src":7})", false,
                     "invalid args `src` for command `copy_file`: invalid type: ", true, nullptr},
        DispatchCase{"CopyDestinationNull", "copy_file", R"({"src":"a","dst":null})", false,
                     "invalid args `dst` for command `copy_file`: invalid type: ", true, nullptr},
        DispatchCase{"CopyMalformedJson", "copy_file", R"({"src":)", false,
                     "invalid args `src` for command `copy_file`: ", true, nullptr},
        DispatchCase{"CopyIgnoresUnrelatedKeys", "copy_file",
                     R"({"extra":[1,2],"src":"/a.png","dst":"/b.jpg","z":null})", true, "null",
                     false, "copy_file /a.png /b.jpg"},
        DispatchCase{"CopyErrorUnchanged", "copy_file", R"({"src":"/a","dst":"/fail"})", false,
                     "No such file or directory (os error 2)", false, "copy_file /a /fail"},
        DispatchCase{"StrayExceptionBecomesText", "copy_file", R"({"src":"/a","dst":"/throw"})",
                     false, "internal error: boom", false, "copy_file /a /throw"},
        DispatchCase{
            "DetectGpuIgnoresItsArguments", "detect_gpu", R"({"unrelated":true})", true,
            R"({"has_cuda":false,"has_vulkan":true,"gpu_name":null,"vram_mb":null,"recommended_engine":"vulkan"})",
            false, "detect_gpu"},
        DispatchCase{
            "DetectGpuEvenWithMalformedArguments", "detect_gpu", "not json", true,
            R"({"has_cuda":false,"has_vulkan":true,"gpu_name":null,"vram_mb":null,"recommended_engine":"vulkan"})",
            false, "detect_gpu"},
        DispatchCase{"GpuInfo", "get_gpu_info", "{}", true,
                     R"({"available":false,"name":"CPU only","mode":"cpu"})", false,
                     "get_gpu_info"},
        DispatchCase{"OpenFilesKeepsOrderAndRepairsText", "open_files_dialog", "{}", true,
                     "[\"/b.png\",\"/a \\\"quoted\\\".jpg\",\"/bad\xef\xbf\xbd.png\"]", false,
                     "open_files_dialog"},
        DispatchCase{"OpenFolderCancelled", "open_folder_dialog", R"({"x":1})", true, "null", false,
                     "open_folder_dialog"},
        DispatchCase{"SaveProposesTheName", "save_file_dialog", R"({"filename":"cover.png"})", true,
                     R"("/chosen/cover.png")", false, "save_file_dialog cover.png"},
        DispatchCase{"SaveCancelled", "save_file_dialog", R"({"filename":"cancel.png"})", true,
                     "null", false, "save_file_dialog cancel.png"},
        DispatchCase{"SaveNameNotTextOpensNothing", "save_file_dialog", R"({"filename":5})", false,
                     "invalid args `filename` for command `save_file_dialog`: invalid type: ", true,
                     nullptr},
        DispatchCase{"SaveWithoutName", "save_file_dialog", "{}", false,
                     "invalid args `filename` for command `save_file_dialog`: command "
                     "save_file_dialog missing required key filename",
                     false, nullptr},
        DispatchCase{"UpscaleWithoutRequest", "upscale_image", "{}", false,
                     "invalid args `request` for command `upscale_image`: command upscale_image "
                     "missing required key request",
                     false, nullptr},
        DispatchCase{"UpscaleRequestRefusedByTheReader", "upscale_image",
                     R"({"request":{"input_path":"/in.png"}})", false,
                     "invalid args `request` for command `upscale_image`: missing field `", true,
                     nullptr},
        DispatchCase{
            "UpscaleRuns", "upscale_image", std::string(R"({"request":)") + valid_request + "}",
            true,
            R"({"success":true,"output_path":"/home/u/.qm_upscaler_tmp_1.png","width":8,"height":6,"error":null,"mode":"cpu"})",
            false, "upscale_image /in.png /opt/qm-test/quillmere-upscaler"},
        DispatchCase{
            "UpscaleErrorUnchanged", "upscale_image",
            R"({"request":{"input_path":"/missing.png","output_path":"/o.png","model":"m","scale":4}})",
            false, "Input nicht gefunden: /missing.png", false,
            "upscale_image /missing.png /opt/qm-test/quillmere-upscaler"},
        DispatchCase{
            "BatchRuns", "upscale_batch", std::string(R"({"request":)") + valid_batch + "}", true,
            R"({"total":1,"success":1,"failed":0,"results":[{"success":true,"output_path":"/out/a.png","width":8,"height":6,"error":null,"mode":"cpu"}]})",
            false, "upscale_batch 1"},
        DispatchCase{"BatchGivenASingleRequest", "upscale_batch",
                     std::string(R"({"request":)") + valid_request + "}", false,
                     "invalid args `request` for command `upscale_batch`: ", true, nullptr}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Both commands must answer before dispatch returns and on the test thread. No task may reach the
// spawner, which the empty queue at the end confirms.
TEST(Dispatch, InlineCommandsAnswerInsideDispatchOnTheCallingThread) {
    Calls calls;
    HeldTasks held;
    const Dispatcher dispatcher(recording_bodies(calls), held.spawner());
    for (const char* command : {"detect_gpu", "get_gpu_info"}) {
        Recorder recorder;
        dispatcher.dispatch(test_handle(), {command, "{}", recorder.reply()});
        EXPECT_TRUE(recorder.answer->done) << command;
        EXPECT_EQ(recorder.answer->thread, std::this_thread::get_id()) << command;
    }
    EXPECT_TRUE(held.tasks.empty());
}

// Every command here goes through the spawner. That includes those whose arguments are wrong, such
// as filename 5 and upscale_image with "{}": none may answer or call a body until its task runs.
TEST(Dispatch, SpawnedCommandsAnswerOnlyFromTheirTask) {
    Calls calls;
    HeldTasks held;
    const Dispatcher dispatcher(recording_bodies(calls), held.spawner());
    const std::vector<std::pair<std::string, std::string>> invocations = {
        {"copy_file", R"({"src":"a","dst":"b"})"}, // a save re-encodes for seconds
        {"show_in_folder", R"({"path":"/nowhere"})"},
        {"open_files_dialog", "{}"},
        {"open_folder_dialog", "{}"},
        {"save_file_dialog", R"({"filename":"x.png"})"},
        {"save_file_dialog", R"({"filename":5})"}, // the argument error waits too
        {"upscale_image", std::string(R"({"request":)") + valid_request + "}"},
        {"upscale_image", "{}"},
        {"upscale_batch", std::string(R"({"request":)") + valid_batch + "}"},
    };
    std::vector<Recorder> recorders(invocations.size());
    for (std::size_t i = 0; i < invocations.size(); ++i) {
        dispatcher.dispatch(test_handle(),
                            {invocations[i].first, invocations[i].second, recorders[i].reply()});
        EXPECT_FALSE(recorders[i].answer->done) << invocations[i].first;
    }
    // One held task per dispatch, and no body has logged yet, so argument checking also happens
    // inside the task.
    EXPECT_EQ(held.tasks.size(), invocations.size());
    EXPECT_TRUE(calls.log.empty());
    held.run_all();
    for (std::size_t i = 0; i < invocations.size(); ++i)
        EXPECT_TRUE(recorders[i].answer->done) << invocations[i].first;
}

// This uses the dispatcher's default spawner. Both upscales must be running at once, and the later
// one must be able to answer first.
TEST(Dispatch, TwoUpscalesRunAtOnceOnTheSharedPoolAndAnswerAsTheyFinish) {
    // Each upscale waits until both are running: with only one worker free
    // the first would wait forever (bounded here by the timeout).
    std::mutex mutex;
    std::condition_variable changed;
    // running counts the bodies that have entered. release_second is set by the second request so
    // that the first may then finish.
    int running = 0;
    bool release_second = false;
    std::vector<std::string> finished_order;

    CommandBodies bodies;
    bodies.upscale_image = [&](const platform::AppHandle&, upscaler::UpscaleRequest request,
                               upscaler::RunControl&) -> Result<upscaler::UpscaleResult> {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        // The predicate wait ends early once both bodies are inside. If they ran one after the
        // other, the first would time out here and return an error, so first.answer->ok would be
        // false.
        if (!changed.wait_for(lock, 10s, [&] { return running == 2; }))
            return make_error("the other upscale never ran alongside");
        // The second one sent finishes first.
        if (request.input_path == "/first.png")
            changed.wait_for(lock, 10s, [&] { return release_second; });
        else
            release_second = true;
        // Wakes the first body, which is waiting for release_second.
        changed.notify_all();
        // Appended under the lock, so the order records which body passed this point first.
        finished_order.push_back(request.input_path);
        return finished(request.output_path);
    };
    const Dispatcher dispatcher(std::move(bodies)); // the shared pool
    Recorder first;
    Recorder second;
    dispatcher.dispatch(
        test_handle(),
        {"upscale_image",
         R"({"request":{"input_path":"/first.png","output_path":"/1.png","model":"m","scale":2}})",
         first.reply()});
    dispatcher.dispatch(
        test_handle(),
        {"upscale_image",
         R"({"request":{"input_path":"/second.png","output_path":"/2.png","model":"m","scale":2}})",
         second.reply()});
    // Each wait is bounded at ten seconds, so a lost answer fails rather than hangs.
    ASSERT_TRUE(first.wait());
    ASSERT_TRUE(second.wait());
    EXPECT_TRUE(first.answer->ok) << first.answer->text;
    EXPECT_TRUE(second.answer->ok) << second.answer->text;
    // Two different worker threads answered, and neither was the test thread.
    EXPECT_NE(first.answer->thread, second.answer->thread);
    EXPECT_NE(first.answer->thread, std::this_thread::get_id());
    // The second request finishes first because the first held back until release_second was set.
    EXPECT_EQ(finished_order, (std::vector<std::string>{"/second.png", "/first.png"}));
}

// open_files_dialog is a spawned command, and this spawner throws instead of queuing. The failure
// must still reach the reply, and the empty CommandBodies are never called.
TEST(Dispatch, ASpawnerThatFailsStillRejectsThePromise) {
    const Dispatcher dispatcher(CommandBodies{}, [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    Recorder recorder;
    dispatcher.dispatch(test_handle(), {"open_files_dialog", "{}", recorder.reply()});
    // With no task queued, the failed answer can only have been given inside dispatch itself.
    ASSERT_TRUE(recorder.answer->done);
    EXPECT_FALSE(recorder.answer->ok);
}

// run_command gives the answer directly as a CommandAnswer. The engine bodies treat every chooser
// as cancelled: an empty list for files, and null for the folder and save choosers. An unknown
// name gets the same text the dispatcher gives.
TEST(RunCommand, EngineBodiesAnswerChoosersAsCancelled) {
    const auto bodies = engine_bodies();
    const auto app = test_handle();
    EXPECT_EQ(run_command(bodies, "open_files_dialog", app, "{}"), (CommandAnswer{true, "[]"}));
    EXPECT_EQ(run_command(bodies, "open_folder_dialog", app, "{}"), (CommandAnswer{true, "null"}));
    EXPECT_EQ(run_command(bodies, "save_file_dialog", app, R"({"filename":"a.png"})"),
              (CommandAnswer{true, "null"}));
    EXPECT_EQ(run_command(bodies, "nope", app, "{}"),
              (CommandAnswer{false, "command nope not found"}));
}

// The engine copy_file touches the file system. Copying from a directory that does not exist
// yields the OS error text unchanged, the same string the recording body returns for "/fail".
TEST(RunCommand, EngineCopyFileIsTheRealOne) {
    const auto answer = run_command(engine_bodies(), "copy_file", test_handle(),
                                    R"({"src":"/qm-nowhere/a.png","dst":"/qm-nowhere/b.png"})");
    EXPECT_EQ(answer, (CommandAnswer{false, "No such file or directory (os error 2)"}));
}

} // namespace
} // namespace qm::app
