// The side-program runner over GSubprocess. Each call owns a private
// GMainContext, pushed as the calling thread's default for the duration of
// the call, and turns only that context while it waits; the default context,
// which a GUI main loop may be running on the main thread, is never touched.
// GLib reaps the child itself (its child watch lives on GLib's worker), so a
// child is never left as a zombie, whatever way the call ends.
#include "platform/process_runner.hpp"

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "platform/glib_handles.hpp"

#include <gio/gunixinputstream.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace qm::platform {
namespace {

// After the kill on a timeout, how long the pipes may take to close before we
// stop reading them (a descendant that left the process group may hold them).
constexpr guint kill_grace_ms = 1000;

// GLib reports spawn failures in its own domain; map them back to the errno
// they came from so the text reads like every other operating-system failure.
std::string spawn_error_text(const GError* error) {
    if (error->domain == G_SPAWN_ERROR) {
        switch (error->code) {
        case G_SPAWN_ERROR_ACCES:
            return os_error_text(EACCES);
        case G_SPAWN_ERROR_PERM:
            return os_error_text(EPERM);
        case G_SPAWN_ERROR_TOO_BIG:
            return os_error_text(E2BIG);
        case G_SPAWN_ERROR_NOEXEC:
            return os_error_text(ENOEXEC);
        case G_SPAWN_ERROR_NAMETOOLONG:
            return os_error_text(ENAMETOOLONG);
        case G_SPAWN_ERROR_NOENT:
            return os_error_text(ENOENT);
        case G_SPAWN_ERROR_NOMEM:
            return os_error_text(ENOMEM);
        case G_SPAWN_ERROR_NOTDIR:
            return os_error_text(ENOTDIR);
        case G_SPAWN_ERROR_LOOP:
            return os_error_text(ELOOP);
        case G_SPAWN_ERROR_TXTBUSY:
            return os_error_text(ETXTBSY);
        case G_SPAWN_ERROR_IO:
            return os_error_text(EIO);
        case G_SPAWN_ERROR_NFILE:
            return os_error_text(ENFILE);
        case G_SPAWN_ERROR_MFILE:
            return os_error_text(EMFILE);
        case G_SPAWN_ERROR_INVAL:
            return os_error_text(EINVAL);
        case G_SPAWN_ERROR_ISDIR:
            return os_error_text(EISDIR);
        case G_SPAWN_ERROR_LIBBAD:
            return os_error_text(ELIBBAD);
        default:
            break;
        }
    }
    return error->message ? error->message : "unknown error";
}

// Runs in the child between fork and exec, so only async-signal-safe calls.
// Its own process group lets a timeout kill whatever the tool started too.
// The signal mask survives exec: a caller that waits for signals on a thread
// of its own has them blocked, and the program must not inherit that.
void become_group_leader(gpointer /*unused*/) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Pushes a context as the thread's default for one scope.
class ThreadDefaultContext {
public:
    explicit ThreadDefaultContext(GMainContext* context) : m_context(context) {
        g_main_context_push_thread_default(m_context);
    }
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(m_context); }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

private:
    GMainContext* m_context;
};

// Shared between the waiting loop and the GLib callbacks of one call; lives on
// the caller's stack, and every source pointing at it is destroyed first.
struct CallState {
    GSubprocess* process = nullptr;
    pid_t group = 0; // process group to kill on timeout, 0 when none was made
    bool communicated = false;
    bool timed_out = false;
    bool grace_over = false;
    GBytesPtr out;
    GBytesPtr err;
    GErrorPtr error;
};

void on_communicated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* state = static_cast<CallState*>(data);
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    GError* error = nullptr;
    g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &out, &err, &error);
    state->out.reset(out);
    state->err.reset(err);
    state->error.reset(error);
    state->communicated = true;
}

gboolean on_timeout(gpointer data) {
    auto* state = static_cast<CallState*>(data);
    state->timed_out = true;
    if (state->group > 0)
        ::kill(-state->group, SIGKILL);
    g_subprocess_force_exit(state->process);
    return G_SOURCE_REMOVE;
}

gboolean on_grace_over(gpointer data) {
    static_cast<CallState*>(data)->grace_over = true;
    return G_SOURCE_REMOVE;
}

GSourcePtr attach_timeout(GMainContext* context, guint ms, GSourceFunc callback, CallState* state) {
    GSourcePtr source(g_timeout_source_new(ms));
    g_source_set_callback(source.get(), callback, state, nullptr);
    g_source_attach(source.get(), context);
    return source;
}

std::string_view bytes_view(const GBytesPtr& bytes) {
    if (!bytes)
        return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return {data, size};
}

// How often a streaming run looks at should_stop.
constexpr int stop_poll_ms = 100;

// Splits what arrives on standard error into lines for the callback; "\r"
// ends a line too, so that a meter rewriting its line is seen at once.
class LineSplitter {
public:
    explicit LineSplitter(const std::function<void(std::string_view)>& sink) : m_sink(sink) {}
    void feed(std::string_view bytes) {
        for (char c : bytes) {
            if (c == '\n' || c == '\r') {
                if (!m_line.empty() && m_sink)
                    m_sink(m_line);
                m_line.clear();
            } else if (m_line.size() < 4096) {
                m_line += c;
            }
        }
    }
    void finish() {
        if (!m_line.empty() && m_sink)
            m_sink(m_line);
        m_line.clear();
    }

private:
    const std::function<void(std::string_view)>& m_sink;
    std::string m_line;
};

int stream_fd(GInputStream* stream) {
    return stream && G_IS_UNIX_INPUT_STREAM(stream)
               ? g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(stream))
               : -1;
}

// The run of a program whose standard error is followed line by line and
// which can be stopped from outside: a plain poll over both pipes on the
// calling thread, with the child leading its own process group.
Result<ProcessOutput> run_streaming(GSubprocess* process, const RunOptions& options) {
    const char* id = g_subprocess_get_identifier(process);
    const pid_t group = id ? static_cast<pid_t>(std::atoi(id)) : 0;
    int fds[2] = {stream_fd(g_subprocess_get_stdout_pipe(process)),
                  stream_fd(g_subprocess_get_stderr_pipe(process))};
    std::string raw[2];
    LineSplitter lines(options.on_stderr_line);

    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    auto last_output = started;
    ProcessOutput output;
    auto kill_group = [&] {
        if (group > 0)
            ::kill(-group, SIGKILL);
        g_subprocess_force_exit(process);
    };
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd polls[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                polls[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        const int ready = ::poll(polls, count, stop_poll_ms);
        if (ready < 0 && errno != EINTR)
            break;
        for (nfds_t k = 0; ready > 0 && k < count; ++k) {
            if ((polls[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(polls[k].fd, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0) {
                fds[which[k]] = -1; // closed; the stream object closes the fd
                continue;
            }
            last_output = clock::now();
            raw[which[k]].append(chunk, static_cast<std::size_t>(n));
            if (which[k] == 1)
                lines.feed({chunk, static_cast<std::size_t>(n)});
        }
        if (output.stopped || output.timed_out)
            continue; // killed: drain what is left until the pipes close
        const auto now = clock::now();
        if (options.should_stop && options.should_stop()) {
            output.stopped = true;
            kill_group();
        } else if ((options.quiet_limit && now - last_output > *options.quiet_limit) ||
                   (options.timeout && now - started > *options.timeout)) {
            output.timed_out = true;
            kill_group();
        }
    }
    lines.finish();
    g_subprocess_wait(process, nullptr, nullptr);
    if (output.stopped || output.timed_out)
        ::kill(-group, SIGKILL); // whatever of the group outlived its leader

    output.stdout_text = gather_lines(raw[0]);
    output.stderr_text = gather_lines(raw[1]);
    if (g_subprocess_get_if_signaled(process))
        output.signal = g_subprocess_get_term_sig(process);
    else if (g_subprocess_get_if_exited(process) && !output.timed_out && !output.stopped)
        output.exit_code = g_subprocess_get_exit_status(process);
    return output;
}

} // namespace

std::string gather_lines(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() + 1);
    while (!raw.empty()) {
        const std::size_t lf = raw.find('\n');
        std::string_view line = raw.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        out.append(line);
        out += '\n';
        raw = lf == std::string_view::npos ? std::string_view{} : raw.substr(lf + 1);
    }
    return valid_utf8(out);
}

Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const RunOptions& options) {
    int flags = G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE;
    if (options.environment)
        flags |= G_SUBPROCESS_FLAGS_SEARCH_PATH_FROM_ENVP;
    auto launcher = GObjectRef<GSubprocessLauncher>::adopt(
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags)));

    std::vector<const gchar*> env_ptrs;
    if (options.environment) {
        for (const auto& entry : *options.environment)
            env_ptrs.push_back(entry.c_str());
        env_ptrs.push_back(nullptr);
        // Copied by the launcher.
        g_subprocess_launcher_set_environ(launcher.get(), const_cast<gchar**>(env_ptrs.data()));
    }
    const bool streaming = options.on_stderr_line || options.should_stop || options.quiet_limit;
    if (options.timeout || streaming)
        g_subprocess_launcher_set_child_setup(launcher.get(), become_group_leader, nullptr,
                                              nullptr);

    std::vector<const gchar*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program.c_str());
    for (const auto& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);

    GError* raw_error = nullptr;
    auto process = GObjectRef<GSubprocess>::adopt(
        g_subprocess_launcher_spawnv(launcher.get(), argv.data(), &raw_error));
    GErrorPtr spawn_error(raw_error);
    if (!process)
        return make_error(spawn_error ? spawn_error_text(spawn_error.get()) : "spawn failed");
    if (streaming)
        return run_streaming(process.get(), options);

    GMainContextPtr context(g_main_context_new());
    ThreadDefaultContext scope(context.get());

    CallState state;
    state.process = process.get();
    if (options.timeout) {
        if (const char* id = g_subprocess_get_identifier(process.get()))
            state.group = std::atoi(id);
    }

    auto cancel = GObjectRef<GCancellable>::adopt(g_cancellable_new());
    g_subprocess_communicate_async(process.get(), nullptr, cancel.get(), on_communicated, &state);

    GSourcePtr timeout_source;
    if (options.timeout) {
        const auto ms = options.timeout->count();
        const guint bounded = ms <= 0 ? 0u : ms > G_MAXUINT ? G_MAXUINT : static_cast<guint>(ms);
        timeout_source = attach_timeout(context.get(), bounded, on_timeout, &state);
    }

    GSourcePtr grace_source;
    while (!state.communicated) {
        if (state.timed_out && !grace_source)
            grace_source = attach_timeout(context.get(), kill_grace_ms, on_grace_over, &state);
        if (state.grace_over && !g_cancellable_is_cancelled(cancel.get()))
            g_cancellable_cancel(cancel.get()); // on_communicated still runs, with an error
        g_main_context_iteration(context.get(), TRUE);
    }
    timeout_source.reset();
    grace_source.reset();
    // Let the read operations that a cancel cut short finish their own
    // bookkeeping on this context before it goes away.
    while (g_main_context_pending(context.get()))
        g_main_context_iteration(context.get(), FALSE);

    // A cancelled read returns before the child is known to have ended; it
    // has been killed, so this wait is short.
    g_subprocess_wait(process.get(), nullptr, nullptr);

    if (state.error && !state.timed_out)
        return make_error("reading the program's output failed: " +
                          std::string(state.error->message ? state.error->message : ""));

    ProcessOutput output;
    output.stdout_text = gather_lines(bytes_view(state.out));
    output.stderr_text = gather_lines(bytes_view(state.err));
    output.timed_out = state.timed_out;
    if (g_subprocess_get_if_signaled(process.get()))
        output.signal = g_subprocess_get_term_sig(process.get());
    else if (g_subprocess_get_if_exited(process.get()) && !state.timed_out)
        output.exit_code = g_subprocess_get_exit_status(process.get());
    return output;
}

Result<ProcessOutput> run_process(const AppHandle& app, const std::string& program,
                                  const std::vector<std::string>& args) {
    RunOptions options;
    options.environment = app.environment().variables;
    return run_process(program, args, options);
}

Result<ProcessOutput> run_process_bounded(const AppHandle& app, const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout) {
    RunOptions options;
    options.environment = app.environment().variables;
    options.timeout = timeout;
    return run_process(program, args, options);
}

} // namespace qm::platform
