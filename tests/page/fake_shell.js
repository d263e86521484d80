// A stand-in for the window shell's script bridge, injected into the page
// before the page's own script runs. It records every call, answers commands
// from handlers the checks set (or holds them open until the check settles
// them), serves file bytes from memory and fires the file-drop events.
// `__FAKE_CONFIG__` is replaced by a JSON object when the checks inject it:
//   bridge:   "now" | "late" | "none" | "no-invoke"
//   late_ms:  delay for "late"
//   gpu:      the detect_gpu answer, or the text "fail"
//   bytes_as: "arraybuffer" | "uint8array" | "array"
//   home:     the home directory homePath answers
//   join_fails: joinPath rejects
//   fake_interval: setInterval only records its callbacks (ticks are run by hand)
(function () {
    const cfg = __FAKE_CONFIG__;
    const F = {
        calls: [],
        handlers: {},
        pending: {},
        listeners: {},
        files: {},
        reads: [],
        read_delays: {},   // path -> milliseconds before readFileBytes answers
        blob_types: [],
        bridge_checks: 0,
        intervals: [],
        cleared: [],
        home: cfg.home || '/home/tester',
        join_fails: !!cfg.join_fails,
    };
    window.__FAKE__ = F;

    // Remember the type of every blob turned into an address (the preview).
    const create_url = URL.createObjectURL.bind(URL);
    URL.createObjectURL = function (blob) {
        F.blob_types.push(blob.type);
        return create_url(blob);
    };

    if (cfg.fake_interval) {
        window.setInterval = function (fn, ms) {
            F.intervals.push({ fn, ms, id: F.intervals.length + 1 });
            return F.intervals.length;
        };
        window.clearInterval = function (id) { F.cleared.push(id); };
        F.tick = function (n) {
            for (let k = 0; k < (n || 1); k++) {
                F.intervals.forEach((t) => { if (F.cleared.indexOf(t.id) < 0) t.fn(); });
            }
        };
    }

    // Holds the next call of `cmd` open; the check settles it later with
    // F.pending[cmd].resolve(value) or .reject(reason).
    F.hold = function (cmd) {
        F.handlers[cmd] = function () {
            return new Promise((resolve, reject) => { F.pending[cmd] = { resolve, reject }; });
        };
    };

    F.emit = function (name, payload) {
        (F.listeners[name] || []).forEach((h) => h({ event: name, id: 1, payload }));
    };

    F.add_file = function (path, base64) {
        const raw = atob(base64);
        const bytes = new Uint8Array(raw.length);
        for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
        F.files[path] = bytes;
    };

    F.calls_of = function (cmd) { return F.calls.filter((c) => c.cmd === cmd); };

    F.handlers.detect_gpu = function () {
        if (cfg.gpu === 'fail') return Promise.reject('gpu probe exploded');
        return cfg.gpu || { has_cuda: false, has_vulkan: false, gpu_name: null, vram_mb: null,
            recommended_engine: 'cpu' };
    };
    F.handlers.open_files_dialog = () => [];
    F.handlers.open_folder_dialog = () => null;
    F.handlers.save_file_dialog = () => null;
    F.handlers.copy_file = () => null;
    F.handlers.cancel_upscale = () => null;
    F.handlers.set_close_guard = () => null;
    F.handlers.discard_result = () => null;

    const bridge = {
        invoke(cmd, args) {
            F.calls.push({ cmd, argc: arguments.length,
                args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)),
                key_order: args && args.request ? Object.keys(args.request) : null });
            const h = F.handlers[cmd];
            if (!h) return Promise.reject(`command ${cmd} not found`);
            try {
                return Promise.resolve(h(args));
            } catch (e) {
                return Promise.reject(e);
            }
        },
        onEvent(name, handler) {
            (F.listeners[name] = F.listeners[name] || []).push(handler);
            return Promise.resolve(function unlisten() {});
        },
        readFileBytes(path) {
            F.reads.push(path);
            if (!(path in F.files)) {
                return Promise.reject('path not allowed on the configured scope: ' + path);
            }
            const bytes = F.files[path];
            let answer = bytes.slice();
            if (cfg.bytes_as === 'arraybuffer') answer = bytes.slice().buffer;
            if (cfg.bytes_as === 'array') answer = Array.from(bytes);
            const delay = F.read_delays[path] || 0;
            return new Promise((resolve) => setTimeout(() => resolve(answer), delay));
        },
        homePath() { return Promise.resolve(F.home); },
        joinPath(dir, name) {
            if (F.join_fails) return Promise.reject('join refused');
            return Promise.resolve(dir.replace(/\/+$/, '') + '/' + name);
        },
    };
    F.bridge = bridge;

    const mode = cfg.bridge || 'now';
    if (mode === 'now') {
        window.__SHELL__ = bridge;
    } else if (mode === 'no-invoke') {
        const partial = Object.assign({}, bridge);
        delete partial.invoke;
        window.__SHELL__ = partial;
    } else if (mode === 'late') {
        setTimeout(() => { window.__SHELL__ = bridge; }, cfg.late_ms || 1000);
    } else if (mode === 'none') {
        // Count how often the page looks for the bridge.
        Object.defineProperty(window, '__SHELL__', {
            configurable: true,
            get() { F.bridge_checks += 1; return undefined; },
        });
    }
})();
