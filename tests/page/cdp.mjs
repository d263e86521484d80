// A very small Chrome DevTools Protocol client for the page checks: it starts
// headless Chromium with the protocol on a pipe (no sockets, no npm packages)
// and offers just what the checks need: fresh isolated tabs, script
// evaluation, real mouse clicks, waiting and screenshots. Scaffolding until
// the page is checked inside the real web view.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export async function launch_browser(executable = process.env.CHROMIUM || 'chromium') {
    const profile = mkdtempSync(join(tmpdir(), 'qm-page-profile-'));
    const args = [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--hide-scrollbars', '--force-device-scale-factor=1', '--remote-debugging-pipe',
        `--user-data-dir=${profile}`, 'about:blank',
    ];
    // fd 3 carries our commands to Chromium, fd 4 its answers and events.
    const proc = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    let stderr = '';
    proc.stderr.on('data', (d) => { stderr += d; });
    const browser = new Browser(proc, profile, () => stderr);
    await browser.send('Target.setDiscoverTargets', { discover: true });
    return browser;
}

class Browser {
    constructor(proc, profile, stderr) {
        this.m_proc = proc;
        this.m_profile = profile;
        this.m_stderr = stderr;
        this.m_next_id = 1;
        this.m_waiting = new Map();
        this.m_listeners = new Map(); // sessionId -> handler(method, params)
        let buffer = '';
        proc.stdio[4].on('data', (chunk) => {
            buffer += chunk.toString('utf8');
            let end;
            while ((end = buffer.indexOf('\0')) >= 0) {
                const message = JSON.parse(buffer.slice(0, end));
                buffer = buffer.slice(end + 1);
                this.dispatch(message);
            }
        });
        proc.on('exit', (code) => {
            for (const { reject } of this.m_waiting.values()) {
                reject(new Error(`chromium exited (${code}): ${this.m_stderr()}`));
            }
            this.m_waiting.clear();
        });
    }

    dispatch(message) {
        if (message.id !== undefined) {
            const waiter = this.m_waiting.get(message.id);
            this.m_waiting.delete(message.id);
            if (!waiter) return;
            if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
            else waiter.resolve(message.result);
            return;
        }
        const listener = this.m_listeners.get(message.sessionId || '');
        if (listener) listener(message.method, message.params);
    }

    send(method, params = {}, sessionId = undefined) {
        const id = this.m_next_id++;
        const message = { id, method, params };
        if (sessionId) message.sessionId = sessionId;
        return new Promise((resolve, reject) => {
            this.m_waiting.set(id, { resolve, reject, method });
            this.m_proc.stdio[3].write(JSON.stringify(message) + '\0');
        });
    }

    // A tab in its own browser context, so local storage starts empty.
    async new_tab({ width = 900, height = 700 } = {}) {
        const { browserContextId } = await this.send('Target.createBrowserContext');
        const { targetId } = await this.send('Target.createTarget', { url: 'about:blank', browserContextId });
        const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
        const tab = new Tab(this, sessionId, targetId, browserContextId);
        this.m_listeners.set(sessionId, (method, params) => tab.on_event(method, params));
        await tab.send('Page.enable');
        await tab.send('Runtime.enable');
        await tab.send('Network.enable');
        await tab.send('Emulation.setDeviceMetricsOverride',
            { width, height, deviceScaleFactor: 1, mobile: false });
        return tab;
    }

    async close() {
        try { await this.send('Browser.close'); } catch { /* already gone */ }
        await new Promise((resolve) => {
            if (this.m_proc.exitCode !== null) resolve();
            else this.m_proc.once('exit', resolve);
        });
        rmSync(this.m_profile, { recursive: true, force: true });
    }
}

class Tab {
    constructor(browser, session, target, context) {
        this.m_browser = browser;
        this.m_session = session;
        this.m_target = target;
        this.m_context = context;
        this.m_load_waiters = [];
        this.exceptions = [];   // uncaught page exceptions
        this.console = [];      // console messages and log entries
        this.requests = [];     // every URL the page asked for
    }

    send(method, params = {}) { return this.m_browser.send(method, params, this.m_session); }

    on_event(method, params) {
        if (method === 'Page.loadEventFired') {
            const waiters = this.m_load_waiters;
            this.m_load_waiters = [];
            waiters.forEach((w) => w());
        } else if (method === 'Runtime.exceptionThrown') {
            const d = params.exceptionDetails;
            this.exceptions.push((d.exception && d.exception.description) || d.text);
        } else if (method === 'Runtime.consoleAPICalled') {
            this.console.push(params.args.map((a) => a.value ?? a.description).join(' '));
        } else if (method === 'Network.requestWillBeSent') {
            this.requests.push(params.request.url);
        }
    }

    // `setup` runs in every new document before the page's own script.
    async open(url, setup) {
        if (setup) await this.send('Page.addScriptToEvaluateOnNewDocument', { source: setup });
        await this.navigate(url);
    }

    async navigate(url) {
        const loaded = new Promise((resolve) => this.m_load_waiters.push(resolve));
        await this.send('Page.navigate', { url });
        await loaded;
    }

    async reload() {
        const loaded = new Promise((resolve) => this.m_load_waiters.push(resolve));
        await this.send('Page.reload');
        await loaded;
    }

    // Evaluates an expression (awaiting a promise) and returns its value.
    async eval(expression) {
        const r = await this.send('Runtime.evaluate',
            { expression, awaitPromise: true, returnByValue: true, userGesture: true });
        if (r.exceptionDetails) {
            const d = r.exceptionDetails;
            throw new Error(`eval failed: ${(d.exception && d.exception.description) || d.text}\n  in: ${expression.slice(0, 300)}`);
        }
        return r.result.value;
    }

    async wait_for(expression, timeout_ms = 3000) {
        const start = Date.now();
        for (;;) {
            if (await this.eval(`!!(${expression})`)) return;
            if (Date.now() - start > timeout_ms) throw new Error(`timed out waiting for: ${expression}`);
            await sleep(20);
        }
    }

    async centre_of(selector) {
        const box = await this.eval(`(() => {
            const el = document.querySelector(${JSON.stringify(selector)});
            if (!el) return null;
            el.scrollIntoView({ block: 'nearest' });
            const r = el.getBoundingClientRect();
            return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        })()`);
        if (!box) throw new Error(`no element ${selector}`);
        return box;
    }

    async mouse_move(x, y) {
        await this.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x, y });
    }

    // A real mouse click at the element's centre: it reaches whatever lies on
    // top there, which is what a user would hit.
    async click(selector) {
        const { x, y } = await this.centre_of(selector);
        await this.click_at(x, y);
    }

    async click_at(x, y) {
        await this.mouse_move(x, y);
        await this.send('Input.dispatchMouseEvent', { type: 'mousePressed', x, y, button: 'left', clickCount: 1 });
        await this.send('Input.dispatchMouseEvent', { type: 'mouseReleased', x, y, button: 'left', clickCount: 1 });
    }

    async screenshot(path) {
        const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
        writeFileSync(path, Buffer.from(data, 'base64'));
    }

    async close() {
        this.m_browser.m_listeners.delete(this.m_session);
        await this.m_browser.send('Target.closeTarget', { targetId: this.m_target });
        await this.m_browser.send('Target.disposeBrowserContext', { browserContextId: this.m_context });
    }
}

export function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }
