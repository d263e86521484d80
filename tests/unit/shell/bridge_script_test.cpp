// The bridge script run for real in JavaScriptCore, with the message channel
// and fetch replaced by recording stand-ins: what invoke posts and how it
// settles, the event delivery and its escaping against injection strings,
// readFileBytes' request and answers, homePath and joinPath. (No web view is
// made in this process, so a bare JavaScriptCore context is safe here.)
#include "shell/bridge_script.hpp"

#include "shell/gtk_handles.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::shell {
namespace {

// Evaluated before the bridge. console.error only counts calls in consoleErrors. postMessage
// records each message in posted and resolves with whatever nextReply holds. fetch records url and
// options and resolves with nextResponse. settle stores a promise's result in outcome, so a later
// evaluation can read it. `var window = globalThis` supplies the window object, since a bare
// context has none.
constexpr const char* stand_ins = R"JS(
var window = globalThis;
globalThis.console = { error() { globalThis.consoleErrors = (globalThis.consoleErrors || 0) + 1; } };
globalThis.posted = [];
globalThis.nextReply = 'Rnull';
window.webkit = { messageHandlers: { quillmereShell: {
  postMessage(message) { posted.push(message); return Promise.resolve(nextReply); } } } };
globalThis.fetched = [];
globalThis.nextResponse = null;
globalThis.fetch = (url, options) => { fetched.push({ url, options }); return Promise.resolve(nextResponse); };
globalThis.settle = (promise) => {
  globalThis.outcome = undefined;
  promise.then((value) => { outcome = { ok: value }; }, (error) => { outcome = { error: error }; });
};
)JS";

// Each test gets a fresh JavaScriptCore context, so globals such as posted, got or __SHELL__ never
// carry over from one test to the next.
class BridgeScript : public ::testing::Test {
protected:
    void SetUp() override {
        m_context = GObjectRef<JSCContext>::adopt(jsc_context_new());
        // The recording objects are evaluated first, so window and its message handler already
        // exist when the bridge script is evaluated.
        run(stand_ins);
        // The bridge is given the origin that readFileBytes' URL is built on and m_home, which
        // homePath answers.
        run(bridge_script("quillmere://app", m_home));
    }

    // Evaluates `code` and answers the JSON of its value ("undefined" for
    // none); a thrown exception fails the test.
    std::string run(const std::string& code) {
        // adopt takes over the reference that jsc_context_evaluate returns, so the value is
        // released when it goes out of scope.
        auto value = GObjectRef<JSCValue>::adopt(
            jsc_context_evaluate(m_context.get(), code.c_str(), static_cast<gssize>(code.size())));
        // The exception is read from the context, not from value, and cleared so the next run does
        // not see it.
        if (JSCException* exception = jsc_context_get_exception(m_context.get())) {
            ADD_FAILURE() << "script threw: " << jsc_exception_get_message(exception) << "\n"
                          << code;
            jsc_context_clear_exception(m_context.get());
            return "";
        }
        // A null or undefined value is answered as the text "undefined", because JSON has no
        // spelling for it.
        if (!value || jsc_value_is_undefined(value.get()))
            return "undefined";
        // Indent 0 gives compact JSON such as {"ok":null}, which the expectations compare
        // character for character; GCharPtr frees the string.
        const GCharPtr json(jsc_value_to_json(value.get(), 0));
        return json ? json.get() : "undefined";
    }

    // Starts `promise_expression`, lets the microtasks run, and answers the
    // recorded outcome: {"ok":value} or {"error":reason}.
    std::string settled(const std::string& promise_expression) {
        // The replies resolve at once, so by the second evaluation settle has filled outcome; a
        // promise still pending reads back as "undefined", because settle reset outcome first.
        run("settle(" + promise_expression + ");");
        return run("outcome");
    }

    // A home folder made of quotes, a backslash, an @FILE_URL@ marker and a closing script tag. If
    // the bridge still loads and homePath answers this verbatim, m_home was written into the
    // script as plain text.
    const std::string m_home = "/home/O'Brien \"quoted\" \\ @FILE_URL@ </script>";
    GObjectRef<JSCContext> m_context;
};

// The args value is sent as JSON text nested inside the message, so posted[0] shows it escaped a
// second time; the default reply 'Rnull' settles as {"ok":null}.
TEST_F(BridgeScript, InvokePostsTheNameAndTheArgumentsAsJsonText) {
    EXPECT_EQ(settled("__SHELL__.invoke('copy_file', {src: 'a', dst: 'b'})"), R"({"ok":null})");
    EXPECT_EQ(run("posted[0]"), R"({"cmd":"copy_file","args":"{\"src\":\"a\",\"dst\":\"b\"}"})");
}

// Only an absent or undefined second argument becomes "{}". null stays null, and a non-string name
// such as 42 is passed on as it is; the four posted entries appear in call order.
TEST_F(BridgeScript, MissingArgumentsBecomeAnEmptyObject) {
    settled("__SHELL__.invoke('detect_gpu')");
    settled("__SHELL__.invoke('detect_gpu', undefined)");
    settled("__SHELL__.invoke('x', null)");
    settled("__SHELL__.invoke(42, [1])");
    EXPECT_EQ(run("posted.map((m) => m.cmd + ' ' + m.args)"),
              R"(["detect_gpu {}","detect_gpu {}","x null","42 [1]"])");
}

// The leading R marks a result, and the rest is parsed as JSON before the promise resolves.
TEST_F(BridgeScript, ResolvesWithTheParsedResult) {
    run(R"(nextReply = 'R{"success":true,"width":4,"mode":"cpu"}';)");
    EXPECT_EQ(settled("__SHELL__.invoke('upscale_image', {})"),
              R"({"ok":{"success":true,"width":4,"mode":"cpu"}})");
}

// A reply starting with E rejects with the remaining text as a plain string, not an Error object,
// which the typeof check confirms.
TEST_F(BridgeScript, RejectsWithTheErrorTextItself) {
    run(R"(nextReply = 'Ecommand Copy_File not found';)");
    EXPECT_EQ(settled("__SHELL__.invoke('Copy_File')"),
              R"({"error":"command Copy_File not found"})");
    EXPECT_EQ(run("typeof outcome.error"), R"("string")");
}

TEST_F(BridgeScript, ArgumentsThatCannotBeWrittenRejectWithoutPosting) {
    // JSON text cannot be made from a BigInt such as 1n, so the TypeError is raised before
    // postMessage and posted stays empty.
    EXPECT_EQ(run("settle(__SHELL__.invoke('x', {n: 1n})); posted.length"), "0");
    EXPECT_EQ(run("outcome.error instanceof TypeError"), "true");
}

TEST_F(BridgeScript, EventsReachEverySubscribedHandlerWithThePayload) {
    // The throwing second handler is counted once by the console replacement and does not stop the
    // third. The file-drop-hover handler does not run for a file-drop event, and handler a sees
    // the event name as well as the payload.
    run(R"(
      globalThis.got = [];
      __SHELL__.onEvent('file-drop', (e) => got.push(['a', e.event, e.payload]));
      __SHELL__.onEvent('file-drop', () => { throw new Error('a broken handler'); });
      __SHELL__.onEvent('file-drop', (e) => got.push(['b', e.payload]));
      __SHELL__.onEvent('file-drop-hover', () => got.push(['hover']));
    )");
    // event_script returns JavaScript source; evaluating it delivers the event to the handlers
    // subscribed under that name.
    run(event_script("file-drop", nlohmann::json::array({"/a.png", "/b c.jpg"})));
    run(event_script("file-drop-cancelled", nullptr)); // no handler: nothing happens
    EXPECT_EQ(run("got"),
              R"([["a","file-drop",["/a.png","/b c.jpg"]],["b",["/a.png","/b c.jpg"]]])");
    EXPECT_EQ(run("consoleErrors"), "1");
}

TEST_F(BridgeScript, UnlistenStopsDelivery) {
    run(R"(
      globalThis.count = 0;
      __SHELL__.onEvent('file-drop', () => count++).then((unlisten) => { globalThis.stop = unlisten; });
    )");
    run(event_script("file-drop", nlohmann::json::array()));
    run("stop();");
    run(event_script("file-drop", nlohmann::json::array()));
    EXPECT_EQ(run("count"), "1");
}

TEST_F(BridgeScript, EventPayloadsCannotBreakOutOfTheScript) {
    // Each string tries to end the quoted string or the script it is written into; had one broken
    // out, globalThis.pwned would be defined. The last entry is two adjacent literals joined into
    // one string.
    const nlohmann::json payload = nlohmann::json::array({
        "\"]); globalThis.pwned = 1; //",
        "'); globalThis.pwned = 2; //",
        "</script><script>globalThis.pwned = 3</script>",
        "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph",
        "back\\slash\nnew line",
        "\xc3\xbcn\xc3\xaf"
        "code \xe2\x9c\x93",
    });
    run("globalThis.got = null; __SHELL__.onEvent('file-drop', (e) => { got = e.payload; });");
    const std::string script = event_script("file-drop", payload);
    // Searches for a raw newline and for two bytes found in the payload's multi-byte characters.
    // None may remain, so those characters must reach the script as escapes.
    EXPECT_EQ(script.find_first_of("\x80\xe2\n"), std::string::npos)
        << "not pure ASCII: " << script;
    run(script);
    EXPECT_EQ(run("typeof globalThis.pwned"), R"("undefined")");
    // Comparing what the handler received with the payload shows that every string survives the
    // escaping unchanged.
    EXPECT_EQ(nlohmann::json::parse(run("got")), payload);
}

TEST_F(BridgeScript, InvalidUtf8InAPayloadBecomesAReplacementCharacter) {
    run("globalThis.got = null; __SHELL__.onEvent('file-drop', (e) => { got = e.payload; });");
    run(event_script("file-drop", nlohmann::json::array({std::string("/a\xff.png")})));
    EXPECT_EQ(run("got[0] === '/a\\ufffd.png'"), "true");
}

TEST_F(BridgeScript, ReadFileBytesFetchesFromThePrivateOriginAndGivesBytes) {
    // The response offers arrayBuffer, which the bridge turns into a Uint8Array. The path's
    // slashes, space, ampersand, hash and percent sign are all percent-encoded into the path query
    // of the /fs URL on the origin given in SetUp.
    run(R"(nextResponse = { ok: true, arrayBuffer: () => Promise.resolve(new Uint8Array([1, 2, 255]).buffer) };)");
    run("settle(__SHELL__.readFileBytes('/home/u/a b&c#d%.png'));");
    EXPECT_EQ(run("outcome.ok instanceof Uint8Array"), "true");
    EXPECT_EQ(run("Array.from(outcome.ok)"), "[1,2,255]");
    EXPECT_EQ(run("fetched[0].url"),
              R"("quillmere://app/fs?path=%2Fhome%2Fu%2Fa%20b%26c%23d%25.png")");
}

TEST_F(BridgeScript, ARefusedReadRejectsWithTheShellsText) {
    // With ok false, the bridge rejects with the body read from text() as the error string.
    run(R"(nextResponse = { ok: false, text: () => Promise.resolve('path not allowed on the configured scope: /x') };)");
    EXPECT_EQ(settled("__SHELL__.readFileBytes('/x')"),
              R"({"error":"path not allowed on the configured scope: /x"})");
}

TEST_F(BridgeScript, HomePathIsTheFolderGivenVerbatim) {
    // m_home, with its quotes and backslash, comes back identical, so it was escaped on the way
    // into the script and not reinterpreted.
    EXPECT_EQ(nlohmann::json::parse(settled("__SHELL__.homePath()"))["ok"], m_home);
}

// One joinPath call: the directory, the name and the exact path expected.
struct JoinCase {
    const char* dir;
    const char* name;
    const char* joined;
};

class BridgeJoinPath : public BridgeScript, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(BridgeJoinPath, JoinsWithExactlyOneSlash) {
    // The pair is written as a JSON array and spread into the call, so quoting in the directory or
    // the name cannot break the evaluated text.
    const nlohmann::json call = {GetParam().dir, GetParam().name};
    const auto outcome =
        nlohmann::json::parse(settled("__SHELL__.joinPath(..." + call.dump() + ")"));
    EXPECT_EQ(outcome["ok"], GetParam().joined);
}

// The rows cover a plain join, a single trailing slash, repeated trailing slashes collapsed, the
// root, an empty directory giving the name alone, and an absolute name replacing the directory.
INSTANTIATE_TEST_SUITE_P(
    Table, BridgeJoinPath,
    ::testing::Values(JoinCase{"/home/u", "a.png", "/home/u/a.png"},
                      JoinCase{"/home/u/", ".qm_tmp.png", "/home/u/.qm_tmp.png"},
                      JoinCase{"/home/u//", "a", "/home/u/a"}, JoinCase{"/", "a", "/a"},
                      JoinCase{"", "a", "a"}, JoinCase{"/home/u", "/abs/b", "/abs/b"}));

TEST_F(BridgeScript, JoinPathRejectsWhatIsNotText) {
    // Only the presence of an "error" key is checked, not its text.
    EXPECT_NE(settled("__SHELL__.joinPath(null, 'a')").find("\"error\""), std::string::npos);
}

TEST_F(BridgeScript, TheGlobalCannotBeReplacedOrRemoved) {
    // Each attempt is wrapped in try, because it may throw or fail silently; either way, __SHELL__
    // and its invoke must stay as they were.
    run("globalThis.before = __SHELL__; try { window.__SHELL__ = {}; } catch (e) {}"
        "try { delete window.__SHELL__; } catch (e) {}"
        "try { __SHELL__.invoke = null; } catch (e) {}");
    EXPECT_EQ(run("window.__SHELL__ === before && typeof __SHELL__.invoke"), R"("function")");
    // Injected twice (a reload of the script), the first bridge stays.
    run(bridge_script("quillmere://app", "/other"));
    // The second bridge script, with a different home folder, must leave the first object in
    // place.
    EXPECT_EQ(run("window.__SHELL__ === before"), "true");
}

TEST(ReplyEnvelope, MarksResultAndErrorApart) {
    // The envelope is the marker letter R or E followed by the text unchanged. An error whose text
    // starts with R still starts with E, and an empty error is just "E"; invoke splits replies of
    // this form in the tests above.
    EXPECT_EQ(reply_envelope(true, "[1]"), "R[1]");
    EXPECT_EQ(reply_envelope(false, "R looks like a result"), "ER looks like a result");
    EXPECT_EQ(reply_envelope(false, ""), "E");
}

} // namespace
} // namespace qm::shell
