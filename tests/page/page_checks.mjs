// Checks the front-end page (frontend/index.html) in headless Chromium with a
// stand-in script bridge, and writes screenshots of its main states.
//
//   node tests/page/page_checks.mjs [--shots DIR] [--only SUBSTRING] [--page FILE]
//
// The page is served as the shell serves it: the content policy and a style
// nonce filled in and the inline script allowed only by its SHA-256 hash, so
// a page whose script or styles depend on anything else fails here too.
// The workflows themselves are checked in the real window (tests/e2e, label
// e2e) and its screenshots come from scripts/screenshots.sh; these checks keep
// what the real bridge cannot produce: a missing, late or failing bridge, the
// ticker's arithmetic on a hand-driven clock, reads and answers that race, and
// the computed layout. Needs only Node and Debian's `chromium`.

import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { deflateSync, crc32 } from 'node:zlib';

import { launch_browser, sleep } from './cdp.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');
const argv = process.argv.slice(2);
const arg = (name) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : undefined; };
const page_source = readFileSync(resolve(arg('--page') || join(root, 'frontend', 'index.html')), 'utf8');
const fake_source = readFileSync(join(here, 'fake_shell.js'), 'utf8');
const shots_dir = resolve(arg('--shots') || join(tmpdir(), 'qm-page-shots'));
const only = arg('--only');
mkdirSync(shots_dir, { recursive: true });

// ---------------------------------------------------------------------------
// Test images, made here so the preview has something real to decode.

function png(width, height, pixel) {
    const raw = Buffer.alloc((width * 3 + 1) * height);
    for (let y = 0; y < height; y++) {
        raw[y * (width * 3 + 1)] = 0;
        for (let x = 0; x < width; x++) {
            const [r, g, b] = pixel(x, y);
            const o = y * (width * 3 + 1) + 1 + x * 3;
            raw[o] = r; raw[o + 1] = g; raw[o + 2] = b;
        }
    }
    const chunk = (type, data) => {
        const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
        const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
        const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
        return Buffer.concat([len, td, crc]);
    };
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0); ihdr.writeUInt32BE(height, 4);
    ihdr[8] = 8; ihdr[9] = 2; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
    return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
        chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const sunset_png = png(640, 400, (x, y) => {
    const sky = y < 260;
    const sun = (x - 420) ** 2 + (y - 210) ** 2 < 60 ** 2;
    if (sun) return [255, 200, 90];
    if (sky) return [40 + y * 0.6, 20 + y * 0.25, 90 + x * 0.1];
    return [20, 30 + (y - 260) * 0.3, 60 + ((x * 7 + y * 3) % 40)];
});
const small_png = png(64, 48, (x, y) => [x * 4, y * 5, 128]);
const jpeg_fixture = readFileSync(join(root, 'tests', 'fixtures', 'imaging', 'jpeg_420.jpg'));
const webp_fixture = readFileSync(join(root, 'tests', 'fixtures', 'imaging', 'webp_lossy_rgb.webp'));

// ---------------------------------------------------------------------------
// The page as the shell serves it.

function count(haystack, needle) { return haystack.split(needle).length - 1; }

const script_match = /<script>([\s\S]*?)<\/script>/.exec(page_source);
const script_hash = createHash('sha256').update(script_match ? script_match[1] : '', 'utf8').digest('base64');
const nonce = randomBytes(16).toString('hex');
const policy = [
    "default-src 'self'",
    "img-src 'self' data: blob: asset: http://asset.localhost",
    `style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`,
    "connect-src 'self'",
    `script-src 'self' 'sha256-${script_hash}'`,
].join('; ');
const serve_dir = mkdtempSync(join(tmpdir(), 'qm-page-'));
const served_path = join(serve_dir, 'index.html');
writeFileSync(served_path, page_source.replaceAll('__SHELL_CSP__', policy)
    .replaceAll('__SHELL_STYLE_NONCE__', nonce));
const page_url = pathToFileURL(served_path).href;

// Helpers the checks use inside the page.
const page_helpers = `
window.__H__ = {
    el: (id) => document.getElementById(id),
    shown: (id) => { const e = document.getElementById(id); return !!e && e.getClientRects().length > 0; },
    text: (id) => document.getElementById(id).textContent,
    style: (sel, prop, pseudo) => getComputedStyle(document.querySelector(sel), pseudo || null).getPropertyValue(prop),
};`;

function setup_script(config = {}) {
    const cfg = Object.assign({ bridge: 'now' }, config);
    let s = fake_source.replace('const cfg = __FAKE_CONFIG__;', `const cfg = ${JSON.stringify(cfg)};`) + page_helpers;
    if (cfg.lang !== null) s += `\ntry { localStorage.setItem('qm_lang', ${JSON.stringify(cfg.lang || 'de')}); } catch (e) {}`;
    return s;
}

// ---------------------------------------------------------------------------
// A tiny check runner.

const checks = [];
function check(name, fn) { checks.push({ name, fn }); }

class CheckFailure extends Error {}
function eq(actual, expected, what) {
    const a = JSON.stringify(actual), e = JSON.stringify(expected);
    if (a !== e) throw new CheckFailure(`${what}: expected ${e}, got ${a}`);
}
function ok(cond, what) { if (!cond) throw new CheckFailure(what); }
function match(actual, re, what) {
    if (!re.test(String(actual))) throw new CheckFailure(`${what}: ${JSON.stringify(actual)} does not match ${re}`);
}

let browser;
async function with_page(config, body, size) {
    const tab = await browser.new_tab(size);
    try {
        await tab.open(page_url, setup_script(config));
        await body(tab);
        eq(tab.exceptions, [], 'uncaught page exceptions');
        const outside = tab.requests.filter((u) => !u.startsWith('file://') && !u.startsWith('blob:'));
        eq(outside, [], 'requests leaving the page');
    } finally {
        await tab.close();
    }
}
// Transitions last up to .4 s; let them finish so the picture shows the state.
const shot = async (tab, name) => { await sleep(450); await tab.screenshot(join(shots_dir, name)); };
const b64 = (buf) => buf.toString('base64');

async function load_image(tab, path, bytes = sunset_png) {
    const name = path.slice(path.lastIndexOf('/') + 1);
    const before = await tab.eval(`__FAKE__.blob_types.length`);
    await tab.eval(`__FAKE__.add_file(${JSON.stringify(path)}, ${JSON.stringify(b64(bytes))})`);
    await tab.eval(`__FAKE__.emit('file-drop', [${JSON.stringify(path)}])`);
    // Wait for this file's own info lines, not the previous image's.
    await tab.wait_for(`__FAKE__.blob_types.length > ${before}
        && __H__.el('img-info').querySelector('span')?.textContent === ${JSON.stringify(name)}
        && __H__.text('img-info').includes('px')`);
}

// ---------------------------------------------------------------------------
// Checks

check('document: one inline script and style, placeholders, nothing from outside', async () => {
    eq(count(page_source, '<script'), 1, 'script elements');
    eq(count(page_source, '<style'), 1, 'style elements');
    ok(/<style nonce="__SHELL_STYLE_NONCE__">/.test(page_source), 'style element carries the nonce placeholder');
    ok(/<meta http-equiv="Content-Security-Policy" content="__SHELL_CSP__">\s*<\/head>/.test(page_source),
        'the policy meta element ends the head');
    ok(!/\son[a-z]+=/i.test(page_source), 'no inline event handler attributes');
    const style_text = /<style[^>]*>([\s\S]*?)<\/style>/.exec(page_source)[1];
    ok(!/(src|href)="(https?:|\/\/)/i.test(page_source) && !/@import|url\(/.test(style_text),
        'no outside resources');
    ok(!/innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(page_source), 'no markup from strings');
});

check('layout: structure, texts, values and defaults', async () => {
    await with_page({}, async (tab) => {
        eq(await tab.eval('document.documentElement.lang'), 'de', 'language attribute');
        eq(await tab.eval('document.title'), 'Quillmere Upscaler — AI Image Enhancement', 'title');
        eq(await tab.eval('document.characterSet'), 'UTF-8', 'charset');
        eq(await tab.eval(`document.querySelector('meta[name=viewport]').content`),
            'width=device-width,initial-scale=1.0', 'viewport');
        eq(await tab.eval(`document.querySelector('.logo').textContent`), 'QUILLMERE UPSCALER', 'logo');
        eq(await tab.eval(`document.querySelector('.logo span').textContent`), 'MERE', 'logo span');
        eq(await tab.eval(`[...document.querySelector('.app').children].map(e => e.tagName + '.' + e.className)`),
            ['HEADER.', 'DIV.main'], 'frame children');
        eq(await tab.eval(`[...document.querySelector('header').children].map(e => e.id || e.className)`),
            ['logo', 'gpu-badge', 'engine-select', 'mode-tabs', 'lang-switch'], 'header order');
        eq(await tab.eval(`[...document.getElementById('dropzone').children].map(e => e.id)`),
            ['drop-placeholder', 'preview-img', 'batch-list', 'compare', 'compare-bar'], 'drop zone order');
        eq(await tab.eval(`[...document.getElementById('drop-placeholder').children].map(e => [e.className, e.textContent])`),
            [['drop-icon', '⬆'], ['drop-label', 'Bild hier ablegen'], ['drop-hint', 'oder Button unten · JPG · PNG · WEBP']],
            'placeholder');
        // The settings scroll; the actions below them stay in view.
        eq(await tab.eval(`[...document.querySelector('.sidebar').children].map(e => e.className)`),
            ['sidebar-scroll', 'sidebar-actions'], 'sidebar parts');
        eq(await tab.eval(`[...document.querySelectorAll('.sidebar-scroll > *, .sidebar-actions > *')].map(e => e.id || e.querySelector('.panel-title').textContent)`),
            ['Input', 'Settings', 'batch-panel', 'progress-panel', 'result-panel', 'error-msg', 'run-notice', 'open-btn', 'upscale-btn'],
            'sidebar order');
        eq(await tab.eval(`[...document.querySelectorAll('.panel-title')].map(e => e.textContent)`),
            ['Input', 'Settings', 'Batch Output', 'Processing', 'Ergebnis'], 'panel titles');
        eq(await tab.eval(`[...document.querySelectorAll('label.fl')].map(e => e.textContent)`),
            ['KI-Model', 'Scale', 'Vergrößerungsmethode', 'Target Size', 'Output Format', 'JPG Quality'], 'labels');
        const options = (id) => tab.eval(`[...document.getElementById('${id}').options].map(o => [o.value, o.textContent, o.selected])`);
        eq(await options('engine-select'), [['gpu', '⚡ GPU', true], ['cpu', '🖥 CPU', false]], 'engine options');
        eq(await options('model'), [['realesrgan-x4plus', 'Foto / Universal', true],
            ['realesrgan-x4plus-anime', 'Anime / Digital Art', false],
            ['realesr-animevideov3-x4', 'Anime v3 (sehr scharf)', false]], 'model options');
        eq(await options('fit-mode'), [['fill_black', '⬛ Black Borders (Text bleibt!)', true],
            ['crop_center', '✂ Crop Center', false], ['stretch', '↔ Stretch', false],
            ['none', 'Upscale only (no resize)', false]], 'fit options');
        eq(await options('target-size'), [['', 'Keine — nur upscalen', false],
            ['3000', '3000 × 3000 px (RouteNote)', true], ['4000', '4000 × 4000 px (Cover HQ)', false],
            ['7000', '7000 × 7000 px (Poster)', false], ['9500', '9500 × 9500 px (Max Print)', false]], 'target options');
        eq(await options('output-format'), [['jpg', 'JPG — small, compatible', true],
            ['png', 'PNG — lossless, large', false]], 'format options');
        eq(await tab.eval(`[...document.querySelectorAll('.seg-btn[data-val]')].map(b => [b.dataset.val, b.textContent, b.classList.contains('active')])`),
            [['2', '2×', false], ['4', '4×', true]], 'scale buttons');
        eq(await tab.eval(`[...document.querySelectorAll('.seg-btn[data-q]')].map(b => [b.dataset.q, b.textContent, b.classList.contains('active')])`),
            [['80', '80', false], ['95', '95', true], ['100', '100', false]], 'quality buttons');
        eq(await tab.eval(`[...document.querySelectorAll('.mode-tab')].map(b => [b.id, b.dataset.mode, b.textContent, b.classList.contains('active')])`),
            [['tab-single', 'single', 'Single Image', true], ['tab-batch', 'batch', 'Batch', false]], 'mode tabs');
        eq(await tab.eval(`[...document.querySelectorAll('button')].filter(b => b.type !== 'button').length`), 0,
            'every button is a plain button');
        eq(await tab.eval(`[...document.querySelectorAll('.btn')].map(b => [b.id, b.className, b.textContent])`), [
            ['choose-outdir-btn', 'btn btn-ghost', '📁 Choose Output Folder'],
            ['cancel-btn', 'btn btn-cancel', '✕ Abbrechen (Esc)'],
            ['reveal-btn', 'btn btn-ghost', '📂 Im Ordner zeigen'],
            ['save-btn', 'btn btn-save', '⬇ Save'],
            ['reset-btn', 'btn btn-ghost', '↺ Neues Bild'],
            ['open-btn', 'btn btn-open', '📂 BILD(ER) ÖFFNEN'],
            ['upscale-btn', 'btn btn-primary', '⬆ UPSCALING STARTEN'],
            ['confirm-yes', 'btn btn-cancel', 'Ja'],
            ['confirm-no', 'btn btn-ghost', 'Zurück']], 'buttons');
        eq(await tab.eval(`[...document.querySelectorAll('[data-set-lang]')].map(b => [b.dataset.setLang, b.textContent])`),
            [['de', '🇩🇪 Deutsch'], ['en', '🇬🇧 English']], 'language buttons');
        eq(await tab.eval(`document.querySelector('#lang-overlay h1').textContent`), 'Choose Language / Sprache', 'overlay heading');
        eq(await tab.eval(`[...document.body.children].filter(e => e.tagName === 'DIV').map(e => e.id || e.className)`),
            ['app', 'confirm-overlay', 'lang-overlay'], 'overlays after the frame');

        // Initial state.
        eq(await tab.eval(`__H__.text('gpu-badge')`), '○ CPU Mode', 'badge after the default stand-in answer');
        eq(await tab.eval(`__H__.text('img-info')`), 'No image loaded', 'input info');
        eq(await tab.eval(`__H__.text('batch-outdir-label')`), 'No folder selected', 'folder label');
        eq(await tab.eval(`__H__.text('progress-text')`), 'Starting...', 'progress text');
        eq(await tab.eval(`__H__.text('result-info')`), '', 'result info');
        eq(await tab.eval(`__H__.el('upscale-btn').disabled`), true, 'start disabled');
        eq(await tab.eval(`['drop-placeholder','preview-img','batch-list','batch-panel','progress-panel','result-panel','error-msg','lang-overlay','open-btn','upscale-btn'].map(__H__.shown)`),
            [true, false, false, false, false, false, false, false, true, true], 'initially shown');
        eq(await tab.eval(`[__H__.el('preview-img').getAttribute('src'), __H__.el('preview-img').getAttribute('alt')]`),
            ['', ''], 'preview source and alternative text');
        // The run and engine fields beside the first eight are filled in as
        // the bridge answers, so only their names are fixed here.
        const record = JSON.parse(await tab.eval(`JSON.stringify(window.QM)`));
        eq(Object.keys(record), ['mode', 'engineMode', 'inputPaths', 'outputPath', 'outputDir', 'scale', 'jpgQuality',
            'bridgeReady', 'running', 'unsaved', 'gpuAvailable', 'installedModels', 'T'], 'state record fields');
        eq({ ...record, gpuAvailable: undefined, installedModels: undefined }, { mode: 'single', engineMode: 'gpu',
            inputPaths: [], outputPath: null, outputDir: null, scale: 4, jpgQuality: 95, bridgeReady: true,
            running: false, unsaved: false, gpuAvailable: undefined, installedModels: undefined, T: {} },
            'state record (T is the bridge object)');
        eq(await tab.eval(`[typeof window.setMode, typeof window.resetAll, typeof window.openFiles, typeof window.bindUi]`),
            ['function', 'function', 'function', 'undefined'], 'published functions');
    });
});

check('theme: colours, sizes and the states of the look', async () => {
    await with_page({}, async (tab) => {
        const vars = await tab.eval(`['--bg','--bg2','--bg3','--neon','--neon-dim','--purple','--text','--text2','--border','--success','--warn','--red']
            .map(v => getComputedStyle(document.documentElement).getPropertyValue(v).trim())`);
        eq(vars, ['#060810', '#0c0f1a', '#111827', '#00f0ff', 'rgba(0,240,255,.1)', '#8a2be2', '#c8d8f0',
            '#7d93b5', '#2a3a5e', '#00ffb3', '#ffaa00', '#ff4455'], 'theme variables');
        eq(await tab.eval(`__H__.style('body', 'background-color')`), 'rgb(6, 8, 16)', 'page background');
        eq(await tab.eval(`__H__.style('body', 'overflow')`), 'hidden', 'page never scrolls');
        eq(await tab.eval(`[__H__.style('body','position','::before'), __H__.style('body','z-index','::before'), __H__.style('body','pointer-events','::before'), __H__.style('body','background-size','::before')]`),
            ['fixed', '0', 'none', '44px 44px, 44px 44px'], 'background grid');
        eq(await tab.eval(`document.querySelector('.sidebar').getBoundingClientRect().width`), 280, 'sidebar width');
        eq(await tab.eval(`__H__.style('#dropzone', 'border-top-style')`), 'dashed', 'empty drop zone border');
        eq(await tab.eval(`[__H__.style('#upscale-btn','opacity'), __H__.style('#upscale-btn','cursor'), __H__.style('#upscale-btn','box-shadow')]`),
            ['0.4', 'not-allowed', 'none'], 'disabled start button');
        eq(await tab.eval(`[__H__.style('#open-btn','text-transform'), __H__.style('#open-btn','font-size'), __H__.style('#upscale-btn','margin-bottom'), __H__.style('#open-btn','margin-bottom')]`),
            ['uppercase', '11px', '0px', '0px'], 'button rules');
        eq(await tab.eval(`[__H__.style('.pulse','animation-duration'), __H__.style('.pulse','animation-timing-function'), __H__.style('.pulse','animation-iteration-count')]`),
            ['1s', 'linear', 'infinite'], 'spinner');
        eq(await tab.eval(`__H__.style('.seg-btn.active','background-color')`), 'rgb(138, 43, 226)', 'active segment');
        eq(await tab.eval(`__H__.style('#tab-single','border-top-color')`), 'rgb(0, 240, 255)', 'active tab');
        // A wide window: the sidebar keeps its width, the drop zone takes the rest.
        await tab.send('Emulation.setDeviceMetricsOverride', { width: 1500, height: 800, deviceScaleFactor: 1, mobile: false });
        eq(await tab.eval(`document.querySelector('.sidebar').getBoundingClientRect().width`), 280, 'sidebar width when wide');
        eq(await tab.eval(`Math.round(__H__.el('dropzone').getBoundingClientRect().width)`), 1500 - 32 - 12 - 280, 'drop zone takes the rest');
        // The smallest window: the settings scroll, the page does not, the actions stay in view.
        await tab.send('Emulation.setDeviceMetricsOverride', { width: 720, height: 560, deviceScaleFactor: 1, mobile: false });
        eq(await tab.eval(`document.scrollingElement.scrollHeight <= innerHeight && document.scrollingElement.scrollWidth <= innerWidth`), true, 'page fits');
        eq(await tab.eval(`document.querySelector('.sidebar-scroll').scrollHeight > document.querySelector('.sidebar-scroll').clientHeight`), true, 'settings scroll');
        eq(await tab.eval(`(() => { const r = __H__.el('upscale-btn').getBoundingClientRect(); return r.bottom <= innerHeight && r.top >= 0; })()`), true, 'start button in view');
    });
});

check('language overlay: shown without a stored choice, remembered after a reload', async () => {
    await with_page({ lang: null }, async (tab) => {
        eq(await tab.eval(`__H__.shown('lang-overlay')`), true, 'overlay shown');
        eq(await tab.eval(`__H__.style('#lang-overlay', 'z-index')`), '100001', 'overlay level');
        // It covers the header and takes the clicks meant for it.
        const { x, y } = await tab.centre_of('#tab-batch');
        eq(await tab.eval(`document.elementFromPoint(${x}, ${y}).closest('#lang-overlay') !== null`), true, 'overlay on top');
        await tab.click_at(x, y);
        eq(await tab.eval('QM.mode'), 'single', 'click under the overlay did not reach the tab');
        await shot(tab, '01-language-overlay.png');
        await tab.click('[data-set-lang="en"]');
        eq(await tab.eval(`localStorage.getItem('qm_lang')`), 'en', 'stored language');
        eq(await tab.eval(`__H__.shown('lang-overlay')`), false, 'overlay hidden after the choice');
        await tab.reload();
        eq(await tab.eval(`__H__.shown('lang-overlay')`), false, 'no overlay with a stored language');
        eq(await tab.eval(`__H__.text('drop-label')`), 'Drop image here', 'texts follow the stored language');
    });
});

check('bridge: badge texts for the detection answers', async () => {
    const cases = [
        [{ has_cuda: true, has_vulkan: true, gpu_name: 'NVIDIA GeForce RTX 3060', vram_mb: 12288, recommended_engine: 'cuda' }, '⚡ NVIDIA GeForce RTX 3060', 'cuda'],
        [{ has_cuda: true, has_vulkan: false, gpu_name: null, vram_mb: null, recommended_engine: 'cuda' }, '⚡ CUDA', 'cuda'],
        [{ has_cuda: true, has_vulkan: false, gpu_name: '', vram_mb: null, recommended_engine: 'cuda' }, '⚡ CUDA', 'cuda'],
        [{ has_cuda: false, has_vulkan: true, gpu_name: 'Intel', vram_mb: null, recommended_engine: 'vulkan' }, '◆ Vulkan', 'vulkan'],
        [{ has_cuda: false, has_vulkan: false, gpu_name: null, vram_mb: null, recommended_engine: 'cpu' }, '○ CPU Mode', 'cpu'],
        ['fail', 'Detecting GPU...', ''],
        [{ has_cuda: true, has_vulkan: false, gpu_name: '<b>RTX</b><img src=x>', vram_mb: null, recommended_engine: 'cuda' }, '⚡ <b>RTX</b><img src=x>', 'cuda'],
    ];
    for (const [gpu, text, cls] of cases) {
        await with_page({ gpu }, async (tab) => {
            await tab.wait_for(`__FAKE__.calls_of('detect_gpu').length === 1`);
            await sleep(30);
            eq(await tab.eval(`[__H__.text('gpu-badge'), __H__.el('gpu-badge').className, __H__.el('gpu-badge').children.length]`),
                [text, cls, 0], `badge for ${JSON.stringify(gpu)}`);
            eq(await tab.eval(`[__FAKE__.calls[0].argc, __H__.shown('error-msg'), __H__.el('engine-select').value]`),
                [1, false, 'gpu'], 'detect_gpu sent without arguments; nothing else changes');
        });
    }
});

check('bridge: missing bridge is looked for 202 times, then reported', async () => {
    await with_page({ bridge: 'none' }, async (tab) => {
        await sleep(1000);
        eq(await tab.eval(`__H__.shown('error-msg')`), false, 'no error while still looking');
        await tab.click('#open-btn');
        await tab.click('#dropzone');
        await tab.click('#tab-batch');
        eq(await tab.eval(`[QM.mode, __H__.shown('batch-panel'), typeof window.openFiles, QM.bridgeReady]`),
            ['batch', true, 'undefined', false], 'controls without the bridge');
        await tab.wait_for(`__H__.shown('error-msg')`, 15000);
        eq(await tab.eval(`__H__.text('error-msg')`), '⚠ window.__SHELL__ missing — check withGlobalShell', 'bridge error');
        eq(await tab.eval('__FAKE__.bridge_checks'), 202, 'number of checks');
        await sleep(300);
        eq(await tab.eval('__FAKE__.bridge_checks'), 202, 'no more checks after giving up');
    });
});

check('bridge: a late bridge is picked up', async () => {
    await with_page({ bridge: 'late', late_ms: 700, gpu: { has_cuda: false, has_vulkan: true, gpu_name: null } }, async (tab) => {
        eq(await tab.eval(`[typeof window.openFiles, QM.bridgeReady, __H__.text('gpu-badge')]`),
            ['undefined', false, 'Detecting GPU...'], 'before the bridge');
        await tab.wait_for(`QM.bridgeReady`, 3000);
        await tab.wait_for(`__H__.text('gpu-badge') === '◆ Vulkan'`);
        eq(await tab.eval(`[typeof window.openFiles, QM.T === __FAKE__.bridge]`), ['function', true], 'after the bridge');
    });
});

check('bridge without invoke: every command fails with the wrapper text', async () => {
    await with_page({ bridge: 'no-invoke' }, async (tab) => {
        await tab.click('#open-btn');
        await tab.wait_for(`__H__.shown('error-msg')`);
        eq(await tab.eval(`__H__.text('error-msg')`), '⚠ Open failed: Error: invoke not available', 'open');
        eq(await tab.eval(`__H__.text('gpu-badge')`), 'Detecting GPU...', 'badge');
        await load_image(tab, '/pics/a.png', small_png);
        await tab.click('#upscale-btn');
        await tab.wait_for(`__H__.text('error-msg').startsWith('⚠ Error')`);
        eq(await tab.eval(`[__H__.text('error-msg'), __H__.shown('progress-panel'), __H__.el('upscale-btn').disabled]`),
            ['⚠ Error: Error: invoke not available', false, false], 'single run');
    });
});

check('opening: single mode loads only the first file; cancel and failure', async () => {
    await with_page({}, async (tab) => {
        await tab.eval(`__FAKE__.add_file('/pics/one.png', ${JSON.stringify(b64(small_png))})`);
        await tab.eval(`__FAKE__.handlers.open_files_dialog = () => ['/pics/one.png', '/pics/two.png', '/pics/three.png']`);
        await tab.click('#open-btn');
        await tab.wait_for(`__H__.text('img-info').includes('px')`);
        eq(await tab.eval(`[QM.inputPaths, __FAKE__.reads, __FAKE__.calls_of('open_files_dialog')[0].argc]`),
            [['/pics/one.png'], ['/pics/one.png'], 1], 'first path only, dialog without arguments');
        eq(await tab.eval(`__H__.el('img-info').innerText`), 'Datei: one.png\nGröße: 64 × 48 px', 'info lines');
        eq(await tab.eval(`[...__H__.el('img-info').querySelectorAll('span')].map(s => s.textContent)`),
            ['one.png', '64 × 48 px'], 'highlighted values');
        eq(await tab.eval(`[__H__.shown('preview-img'), __H__.shown('drop-placeholder'), __H__.el('dropzone').classList.contains('has-image'), __H__.el('upscale-btn').disabled]`),
            [true, false, true, false], 'preview shown');
        eq(await tab.eval(`[__H__.el('preview-img').naturalWidth, __H__.el('preview-img').src.startsWith('blob:')]`),
            [64, true], 'preview from an object URL');
        // A click on the drop zone with an image loaded does nothing.
        await tab.click('#dropzone');
        await sleep(50);
        eq(await tab.eval(`__FAKE__.calls_of('open_files_dialog').length`), 1, 'drop zone click ignored');
        // Cancel: null and empty answers change nothing.
        for (const answer of ['null', '[]']) {
            await tab.eval(`__FAKE__.handlers.open_files_dialog = () => ${answer}`);
            await tab.click('#open-btn');
            await sleep(50);
            eq(await tab.eval(`[QM.inputPaths, __H__.shown('error-msg')]`), [['/pics/one.png'], false], `cancel with ${answer}`);
        }
        await tab.eval(`__FAKE__.handlers.open_files_dialog = () => Promise.reject('chooser gone')`);
        await tab.click('#open-btn');
        await tab.wait_for(`__H__.shown('error-msg')`);
        eq(await tab.eval(`__H__.text('error-msg')`), '⚠ Open failed: chooser gone', 'dialog failure');
        // The next open hides the line again.
        await tab.eval(`__FAKE__.handlers.open_files_dialog = () => []`);
        await tab.click('#open-btn');
        await sleep(50);
        eq(await tab.eval(`[__H__.shown('error-msg'), __H__.text('error-msg')]`), [false, '⚠ Open failed: chooser gone'], 'hidden, text kept');
    });
});

check('preview: type from the extension, all byte forms accepted', async () => {
    const cases = [
        ['/p/PHOTO.PNG', small_png, 'image/png'],
        ['/p/x.webp', webp_fixture, 'image/webp'],
        ['/p/x.jpeg', jpeg_fixture, 'image/jpeg'],
        ['/p/x.tif', jpeg_fixture, 'image/jpeg'],
        ['/p.d/noext', jpeg_fixture, 'image/jpeg'],
    ];
    for (const bytes_as of ['uint8array', 'arraybuffer', 'array']) {
        await with_page({ bytes_as }, async (tab) => {
            for (const [path, bytes, type] of cases) {
                await load_image(tab, path, bytes);
                eq(await tab.eval(`__FAKE__.blob_types.at(-1)`), type, `type of ${path}`);
                eq(await tab.eval(`__H__.el('img-info').querySelector('span').textContent`),
                    path.slice(path.lastIndexOf('/') + 1), `name of ${path}`);
            }
            eq(await tab.eval(`__H__.el('preview-img').naturalWidth > 0`), true, `decoded from ${bytes_as}`);
        });
    }
});

check('preview: a refused read keeps the shown image as the input', async () => {
    await with_page({}, async (tab) => {
        await load_image(tab, '/pics/ok.png', sunset_png);
        const src = await tab.eval(`__H__.el('preview-img').src`);
        await tab.eval(`__FAKE__.emit('file-drop', ['/secret/<b>x</b>.png'])`);
        await tab.wait_for(`__H__.shown('error-msg')`);
        eq(await tab.eval(`__H__.text('error-msg')`),
            '⚠ Load failed: path not allowed on the configured scope: /secret/<b>x</b>.png', 'error line');
        eq(await tab.eval(`[__H__.el('error-msg').children.length, QM.inputPaths, __H__.el('preview-img').src === ${JSON.stringify(src)}, __H__.el('upscale-btn').disabled]`),
            [0, ['/pics/ok.png'], true, false], 'state after the failure: the next Start takes the shown image');
        await shot(tab, '07-error-line.png');
    });
});

check('preview: undecodable bytes, a slow older read, a reset during a read', async () => {
    await with_page({}, async (tab) => {
        await load_image(tab, '/pics/first.png', small_png);
        // Bytes no decoder reads are refused when they are opened; the shown
        // image stays the input.
        await tab.eval(`__FAKE__.add_file('/pics/broken.png', btoa('not an image'))`);
        await tab.eval(`__FAKE__.emit('file-drop', ['/pics/broken.png'])`);
        await tab.wait_for(`__H__.shown('error-msg')`);
        eq(await tab.eval(`[QM.inputPaths, __H__.el('upscale-btn').disabled, __H__.text('error-msg')]`),
            [['/pics/first.png'], false, '⚠ Load failed: Bild kann nicht gelesen werden: broken.png'], 'refused at load time');
        // An older read that finishes after a newer one does not win.
        await tab.eval(`__FAKE__.add_file('/pics/slow.png', ${JSON.stringify(b64(sunset_png))}); __FAKE__.read_delays['/pics/slow.png'] = 400`);
        await tab.eval(`__FAKE__.emit('file-drop', ['/pics/slow.png'])`);
        await load_image(tab, '/pics/fast.png', small_png);
        await sleep(600);
        eq(await tab.eval(`[QM.inputPaths, __H__.el('img-info').innerText, __FAKE__.blob_types.length]`),
            [['/pics/fast.png'], 'Datei: fast.png\nGröße: 64 × 48 px', 3], 'newest drop shown');
        // A read that finishes after a reset leaves the empty screen alone.
        await tab.eval(`__FAKE__.emit('file-drop', ['/pics/slow.png'])`);
        await tab.eval(`window.resetAll()`);
        await sleep(600);
        eq(await tab.eval(`[QM.inputPaths, __H__.shown('preview-img'), __H__.text('img-info'), __H__.el('upscale-btn').disabled]`),
            [[], false, 'No image loaded', true], 'empty after the reset');
    });
});

check('single run: a failing home lookup ends the run with an error', async () => {
    await with_page({}, async (tab) => {
        await load_image(tab, '/pics/a.png', small_png);
        await tab.eval(`__FAKE__.bridge.homePath = () => Promise.reject('no home')`);
        await tab.click('#upscale-btn');
        await tab.wait_for(`__H__.shown('error-msg')`);
        eq(await tab.eval(`[__H__.text('error-msg'), __FAKE__.calls_of('upscale_image').length, __H__.shown('progress-panel'), __H__.el('upscale-btn').disabled]`),
            ['⚠ Error: no home', 0, false, false], 'home lookup failure');
    });
});

check('dropping: highlight, replacing the image, empty drops', async () => {
    await with_page({}, async (tab) => {
        const dz = `__H__.el('dropzone').classList.contains('drag-over')`;
        await tab.eval(`__FAKE__.emit('file-drop-hover', ['/a.png'])`);
        eq(await tab.eval(dz), true, 'hover adds the highlight');
        await tab.eval(`__FAKE__.emit('file-drop-cancelled', null)`);
        eq(await tab.eval(dz), false, 'cancel removes it');
        await tab.eval(`__FAKE__.emit('file-drop-hover', ['/a.png'])`);
        await load_image(tab, '/pics/first.png', small_png);
        eq(await tab.eval(dz), false, 'a drop ends the highlight');
        await tab.eval(`__FAKE__.add_file('/pics/second.png', ${JSON.stringify(b64(sunset_png))})`);
        await tab.eval(`__FAKE__.emit('file-drop', ['/pics/second.png', '/pics/third.png'])`);
        await tab.wait_for(`__H__.text('img-info').includes('640 × 400')`);
        eq(await tab.eval(`[QM.inputPaths, __FAKE__.reads]`), [['/pics/second.png'], ['/pics/first.png', '/pics/second.png']],
            'a drop replaces the shown image, first path only');
        for (const payload of ['[]', 'null', 'undefined']) {
            await tab.eval(`__FAKE__.emit('file-drop', ${payload})`);
        }
        await sleep(50);
        eq(await tab.eval(`[QM.inputPaths, __FAKE__.reads.length, __H__.shown('error-msg')]`),
            [['/pics/second.png'], 2, false], 'empty drops ignored');
    });
});

check('single run: request, progress, result, saving', async () => {
    await with_page({ home: '/home/tester' }, async (tab) => {
        await load_image(tab, '/pics/sunset.png');
        await shot(tab, '03-image-previewed.png');
        // Settings changed through the controls.
        await tab.click('.seg-btn[data-val="2"]');
        await tab.click('.seg-btn[data-q="80"]');
        eq(await tab.eval(`[QM.scale, QM.jpgQuality, document.querySelectorAll('.seg-btn.active').length]`), [2, 80, 2], 'segments');
        await tab.eval(`(() => { const set = (id, v) => { const e = __H__.el(id); e.value = v; e.dispatchEvent(new Event('change')); };
            set('engine-select', 'cpu'); set('model', 'realesrgan-x4plus-anime'); set('target-size', '');
            set('fit-mode', 'none'); set('output-format', 'png'); })()`);
        eq(await tab.eval('QM.engineMode'), 'cpu', 'engine mode');
        await tab.eval(`__FAKE__.hold('upscale_image')`);
        const before = Date.now();
        await tab.click('#upscale-btn');
        await tab.wait_for(`__FAKE__.calls_of('upscale_image').length === 1`);
        const call = await tab.eval(`__FAKE__.calls_of('upscale_image')[0]`);
        eq(Object.keys(call.args), ['request'], 'argument object');
        eq(call.key_order, ['input_path', 'output_path', 'model', 'scale', 'target_size', 'fit_mode',
            'output_format', 'jpg_quality', 'force_cpu'], 'request field order');
        const req = call.args.request;
        match(req.output_path, /^\/home\/tester\/\.qm_upscaler_tmp_\d+\.png$/, 'temporary path');
        const stamp = Number(/_(\d+)\./.exec(req.output_path)[1]);
        ok(stamp >= before - 1000 && stamp <= Date.now(), 'temporary name carries the current time in ms');
        eq({ ...req, output_path: '' }, { input_path: '/pics/sunset.png', output_path: '', model: 'realesrgan-x4plus-anime',
            scale: 2, target_size: null, fit_mode: 'none', output_format: 'png', jpg_quality: 80, force_cpu: true },
            'request values');
        eq(await tab.eval(`[QM.outputPath === ${JSON.stringify(req.output_path)}, __H__.el('upscale-btn').disabled, __H__.shown('progress-panel'), __H__.shown('result-panel')]`),
            [true, true, true, false], 'running state');
        eq(await tab.eval(`[__H__.text('progress-text'), __H__.el('progress-fill').style.width]`), ['Engine startet...', '5%'], 'first progress');
        await sleep(2600);   // three ticks
        const width = await tab.eval(`parseFloat(__H__.el('progress-fill').style.width)`);
        ok(width > 5 && width < 11, `ticker advanced by small steps (${width})`);
        // A CPU run has no model to load: the ticker never claims one.
        eq(await tab.eval(`__H__.text('progress-text')`), 'Upscaling (CPU)...', 'ticker label');
        await shot(tab, '04-run-in-progress.png');
        await tab.eval(`__FAKE__.pending.upscale_image.resolve({ success: true, input_path: '/pics/sunset.png',
            output_path: '/home/tester/.qm_final.png', width: 1280, height: 800, engine_used: 'cpu', error: null })`);
        await tab.wait_for(`__H__.text('progress-text') === 'Done!'`);
        eq(await tab.eval(`[__H__.el('progress-fill').style.width, __H__.text('result-info'), __H__.el('upscale-btn').disabled, __H__.shown('result-panel'), QM.outputPath]`),
            ['100%', '✓ 1280 × 800 px · PNG', false, false, '/home/tester/.qm_final.png'], 'answer, before the delay');
        const width_after = await tab.eval(`__H__.el('progress-fill').style.width`);
        await sleep(900);
        eq(await tab.eval(`__H__.el('progress-fill').style.width`), width_after, 'ticker stopped with the answer');
        eq(await tab.eval(`[__H__.shown('progress-panel'), __H__.shown('result-panel')]`), [false, true], 'after the delay');
        await shot(tab, '05-single-result.png');

        // Save: the name uses the format selected now, not the run's.
        await tab.eval(`(() => { const e = __H__.el('output-format'); e.value = 'jpg'; e.dispatchEvent(new Event('change')); })()`);
        await tab.eval(`__FAKE__.handlers.save_file_dialog = () => '/home/tester/Bilder/cover.jpg'`);
        await tab.click('#save-btn');
        await tab.wait_for(`__H__.text('result-info').endsWith('Saved ✓')`);
        const dialog = await tab.eval(`__FAKE__.calls_of('save_file_dialog')[0].args`);
        eq(Object.keys(dialog), ['filename'], 'save dialog arguments');
        match(dialog.filename, /^upscaled_\d+\.jpg$/, 'suggested name');
        eq(await tab.eval(`__FAKE__.calls_of('copy_file')[0].args`),
            { src: '/home/tester/.qm_final.png', dst: '/home/tester/Bilder/cover.jpg' }, 'copy arguments');
        await tab.click('#save-btn');
        await tab.wait_for(`__FAKE__.calls_of('copy_file').length === 2`);
        await sleep(30);
        eq(await tab.eval(`__H__.text('result-info')`), '✓ 1280 × 800 px · PNG · Saved ✓ · Saved ✓', 'each save appends');
        // Cancel: nothing happens.
        await tab.eval(`__FAKE__.handlers.save_file_dialog = () => null`);
        await tab.click('#save-btn');
        await sleep(50);
        eq(await tab.eval(`[__FAKE__.calls_of('copy_file').length, __H__.shown('error-msg')]`), [2, false], 'cancelled save');
        // Failures of the dialog and of the copy.
        await tab.eval(`__FAKE__.handlers.save_file_dialog = () => '/ro/x.png'; __FAKE__.handlers.copy_file = () => Promise.reject('Permission denied (os error 13)')`);
        await tab.click('#save-btn');
        await tab.wait_for(`__H__.shown('error-msg')`);
        eq(await tab.eval(`[__H__.text('error-msg'), __H__.shown('result-panel')]`),
            ['⚠ Save: Permission denied (os error 13)', true], 'copy failure');
        await tab.eval(`__FAKE__.handlers.save_file_dialog = () => { throw new TypeError('boom'); }`);
        await tab.click('#save-btn');
        await tab.wait_for(`__H__.text('error-msg') === '⚠ Save: TypeError: boom'`);
        // A new start repeats the run with the current inputs and hides the line.
        await tab.eval(`__FAKE__.hold('upscale_image')`);
        await tab.click('#upscale-btn');
        await tab.wait_for(`__FAKE__.calls_of('upscale_image').length === 2`);
        eq(await tab.eval(`[__H__.shown('error-msg'), __H__.shown('result-panel'), __H__.shown('progress-panel')]`),
            [false, false, true], 'second run started');
        eq(await tab.eval(`__FAKE__.calls_of('upscale_image')[1].args.request.output_format`), 'jpg', 'second run uses the settings of now');
    });
});

check('single run: ticker steps, labels and the 88 limit', async () => {
    await with_page({ fake_interval: true }, async (tab) => {
        await load_image(tab, '/pics/a.png', small_png);
        await tab.eval(`__FAKE__.hold('upscale_image')`);
        await tab.click('#upscale-btn');
        await tab.wait_for(`__FAKE__.intervals.length === 1`);
        eq(await tab.eval(`__FAKE__.intervals[0].ms`), 800, 'ticker period');
        // Math.random() * 2 is exact for these values: 1.5 and 0.5.
        const step = async (r, n) => tab.eval(`Math.random = () => ${r}; __FAKE__.tick(${n}); [parseFloat(__H__.el('progress-fill').style.width), __H__.text('progress-text')]`);
        eq(await step(0.75, 16), [29, 'Loading model...'], '5 + 16 × 1.5');
        eq(await step(0.25, 1), [29.5, 'Loading model...'], 'below 30');
        eq(await step(0.25, 1), [30, 'Upscaling...'], 'at 30');
        eq(await step(0.75, 23), [64.5, 'Upscaling...'], 'below 65');
        eq(await step(0.25, 1), [65, 'Finalizing...'], 'at 65');
        eq(await step(0.75, 15), [87.5, 'Finalizing...'], 'below 88');
        eq(await step(0.75, 1), [89, 'Finalizing...'], 'passes 88 by less than 2');
        await tab.eval(`__H__.el('progress-text').textContent = 'marker'`);
        eq(await step(0.999, 5), [89, 'marker'], 'no change once 88 is reached');
        eq(await tab.eval(`__FAKE__.cleared`), [], 'ticker still running');
        await tab.eval(`__FAKE__.pending.upscale_image.resolve({ success: false, error: null })`);
        await tab.wait_for(`__H__.shown('error-msg')`);
        eq(await tab.eval(`__FAKE__.cleared`), [1], 'ticker stopped by the answer');
    });
});

check('single run: failures and the temporary path fallback', async () => {
    const cases = [
        ['resolve', { success: false, error: 'GPU: exit 1 | CPU: <decode> failed', output_path: null }, '⚠ GPU: exit 1 | CPU: <decode> failed'],
        ['resolve', { success: false, error: '', output_path: null }, '⚠ Upscaling failed'],
        ['resolve', { success: false, output_path: null }, '⚠ Upscaling failed'],
        ['reject', 'Engine-Fehler: Kein Input', '⚠ Error: Engine-Fehler: Kein Input'],
    ];
    await with_page({ home: '/home/tester/', join_fails: true }, async (tab) => {
        await load_image(tab, '/pics/a.png', small_png);
        for (const [how, value, text] of cases) {
            await tab.eval(`__FAKE__.hold('upscale_image')`);
            await tab.click('#upscale-btn');
            await tab.wait_for(`__FAKE__.pending.upscale_image`);
            const req = await tab.eval(`__FAKE__.calls_of('upscale_image').at(-1).args.request`);
            match(req.output_path, /^\/home\/tester\/\.qm_upscaler_tmp_\d+\.jpg$/, 'one slash when joinPath fails');
            eq([req.target_size, req.fit_mode, req.jpg_quality, req.force_cpu, req.scale], [3000, 'fill_black', 95, false, 4], 'default settings');
            await tab.eval(`__FAKE__.pending.upscale_image.${how}(${JSON.stringify(value)}); __FAKE__.pending.upscale_image = null`);
            await tab.wait_for(`__H__.shown('error-msg')`);
            eq(await tab.eval(`[__H__.text('error-msg'), __H__.el('error-msg').children.length, __H__.shown('progress-panel'), __H__.shown('result-panel'), __H__.el('upscale-btn').disabled, QM.outputPath === ${JSON.stringify(req.output_path)}]`),
                [text, 0, false, false, false, true], `after ${JSON.stringify(value)}`);
        }
        await shot(tab, '07b-error-line-run.png');
    });
});

check('batch: list, folder, run with a failed item, saving, rebuild', async () => {
    await with_page({}, async (tab) => {
        await tab.click('#tab-batch');
        eq(await tab.eval(`[QM.mode, __H__.text('drop-label'), __H__.shown('batch-panel'), __H__.el('tab-batch').classList.contains('active'), __H__.el('tab-single').classList.contains('active')]`),
            ['batch', 'Bilder hier ablegen', true, true, false], 'batch mode');
        const long = '/pics/' + 'a-very-long-file-name-that-never-ends-'.repeat(4) + '.png';
        await tab.eval(`__FAKE__.handlers.open_files_dialog = () => ['/pics/one.png', '/pics/two.jpg', ${JSON.stringify(long)}]`);
        await tab.click('#dropzone');   // the drop zone opens the chooser in batch mode
        await tab.wait_for(`document.querySelectorAll('.batch-item').length === 3`);
        await tab.eval(`__FAKE__.emit('file-drop-hover', [])`);
        await tab.eval(`__FAKE__.emit('file-drop', ['/pics/two.jpg', '/pics/<img src=x onerror=alert(1)>.png'])`);
        eq(await tab.eval(`__H__.el('dropzone').classList.contains('drag-over')`), false, 'batch drop ends the highlight');
        eq(await tab.eval(`[...document.querySelectorAll('.batch-item')].map(i => [i.id, i.className, i.querySelector('.name').textContent, i.querySelector('.status').textContent])`), [
            ['bi-0', 'batch-item', 'one.png', '⏳'], ['bi-1', 'batch-item', 'two.jpg', '⏳'],
            ['bi-2', 'batch-item', long.slice(6), '⏳'], ['bi-3', 'batch-item', '<img src=x onerror=alert(1)>.png', '⏳']],
            'items without duplicates');
        eq(await tab.eval(`document.querySelectorAll('#batch-list img').length`), 0, 'a file name is never markup');
        eq(await tab.eval(`[__H__.el('img-info').innerText, __H__.el('img-info').querySelector('span').textContent, __H__.el('upscale-btn').disabled, __H__.shown('drop-placeholder'), __H__.el('dropzone').classList.contains('has-image'), __H__.style('#batch-list', 'display')]`),
            ['Bilder: 4 geladen', '4 geladen', false, false, true, 'flex'], 'list state');
        eq(await tab.eval(`(() => { const n = document.querySelector('#bi-2 .name'); return [n.scrollWidth > n.clientWidth, getComputedStyle(n).textOverflow, n.getClientRects().length]; })()`),
            [true, 'ellipsis', 1], 'long name cut on one line');

        // Without a folder no command is sent.
        await tab.click('#upscale-btn');
        await tab.wait_for(`__H__.shown('error-msg')`);
        eq(await tab.eval(`[__H__.text('error-msg'), __FAKE__.calls_of('upscale_batch').length, __H__.shown('progress-panel'), __H__.el('upscale-btn').disabled]`),
            ['⚠ Bitte zuerst einen Output-Ordner wählen!', 0, false, false], 'no folder');

        // Folder chooser: failure, cancel, choice.
        await tab.eval(`__FAKE__.handlers.open_folder_dialog = () => Promise.reject('portal down')`);
        await tab.click('#choose-outdir-btn');
        await tab.wait_for(`__H__.text('error-msg') === '⚠ Folder: portal down'`);
        await tab.eval(`__FAKE__.handlers.open_folder_dialog = () => null`);
        await tab.click('#choose-outdir-btn');
        await sleep(50);
        eq(await tab.eval(`[QM.outputDir, __H__.text('batch-outdir-label')]`), [null, 'No folder selected'], 'cancelled folder');
        const dir = '/home/tester/Ausgabe/' + 'sehr-langer-ordnername-'.repeat(5) + '<i>x</i>';
        await tab.eval(`__FAKE__.handlers.open_folder_dialog = () => ${JSON.stringify(dir)}`);
        await tab.click('#choose-outdir-btn');
        await tab.wait_for(`QM.outputDir !== null`);
        eq(await tab.eval(`[__H__.el('batch-outdir-label').children.length, __H__.el('batch-outdir-label').firstElementChild.tagName, __H__.text('batch-outdir-label'), __H__.style('#batch-outdir-label span', 'color')]`),
            [1, 'SPAN', dir, 'rgb(200, 216, 240)'], 'folder label');

        await tab.eval(`__FAKE__.hold('upscale_batch')`);
        await tab.click('#upscale-btn');
        await tab.wait_for(`__FAKE__.calls_of('upscale_batch').length === 1`);
        const call = await tab.eval(`__FAKE__.calls_of('upscale_batch')[0]`);
        eq(call.key_order, ['input_paths', 'output_dir', 'model', 'scale', 'target_size', 'fit_mode',
            'output_format', 'jpg_quality', 'force_cpu'], 'batch request field order');
        eq(call.args.request.input_paths.length, 4, 'all inputs sent');
        eq(call.args.request.output_dir, dir, 'output folder sent');
        eq(await tab.eval(`[__H__.text('progress-text'), __H__.el('progress-fill').style.width, __H__.shown('error-msg'), __H__.el('upscale-btn').disabled]`),
            ['0 / 4', '2%', false, true], 'batch progress');
        await sleep(1000);
        eq(await tab.eval(`[__H__.text('progress-text'), __H__.el('progress-fill').style.width]`), ['0 / 4', '2%'], 'no ticker in batch runs');
        // Three results for four items: the last keeps its hourglass.
        await tab.eval(`__FAKE__.pending.upscale_batch.resolve({ results: [
            { success: true, input_path: '/pics/one.png', output_path: '/o/one_upscaled.jpg', width: 3000, height: 3000, engine_used: 'cpu', error: null },
            { success: false, input_path: '/pics/two.jpg', output_path: null, width: null, height: null, engine_used: null, error: 'Kein Output' },
            { success: true, input_path: 'x', output_path: '/o/x.jpg', width: 1200, height: 800, engine_used: 'cpu', error: null }],
            total: 4, success: 2 })`);
        await tab.wait_for(`__H__.text('progress-text') === 'Done!'`);
        eq(await tab.eval(`[...document.querySelectorAll('.batch-item')].map(i => [i.className, i.querySelector('.status').textContent])`),
            [['batch-item done', '✓ 3000×3000'], ['batch-item error', '✗ Kein Output'], ['batch-item done', '✓ 1200×800'], ['batch-item', '⏳']],
            'statuses');
        eq(await tab.eval(`[__H__.style('#bi-0 .status', 'color'), __H__.style('#bi-1 .status', 'color')]`),
            ['rgb(0, 255, 179)', 'rgb(255, 68, 85)'], 'status colours');
        eq(await tab.eval(`[__H__.shown('result-panel'), __H__.el('upscale-btn').disabled]`), [false, true], 'before the delay');
        await tab.wait_for(`__H__.shown('result-panel')`, 1000);
        eq(await tab.eval(`[__H__.shown('progress-panel'), __H__.text('result-info'), __H__.el('upscale-btn').disabled]`),
            [false, '✓ 2 / 4 · ' + dir, false], 'batch result');
        await shot(tab, '06-batch-after-run.png');

        await tab.click('#save-btn');
        await tab.click('#save-btn');
        eq(await tab.eval(`[__H__.text('result-info'), __FAKE__.calls_of('save_file_dialog').length]`),
            ['✓ 2 / 4 · ' + dir + ' · Files in output folder · Files in output folder', 0], 'batch save');

        // Adding files after a run sets every status back.
        await tab.eval(`__FAKE__.emit('file-drop', ['/pics/five.png'])`);
        eq(await tab.eval(`[...document.querySelectorAll('.batch-item')].map(i => i.className + ' ' + i.querySelector('.status').textContent)`),
            ['batch-item ⏳', 'batch-item ⏳', 'batch-item ⏳', 'batch-item ⏳', 'batch-item ⏳'], 'rebuild resets');

        // A failing batch command.
        await tab.eval(`__FAKE__.handlers.upscale_batch = () => Promise.reject('invalid args \`request\` for command \`upscale_batch\`: bad')`);
        await tab.click('#upscale-btn');
        await tab.wait_for(`__H__.shown('error-msg')`);
        eq(await tab.eval(`[__H__.text('error-msg'), __H__.shown('progress-panel'), __H__.el('upscale-btn').disabled]`),
            ['⚠ Batch: invalid args `request` for command `upscale_batch`: bad', false, false], 'batch failure');
    });
});

check('reset and mode switching', async () => {
    await with_page({}, async (tab) => {
        await tab.click('#tab-batch');
        await tab.eval(`__FAKE__.handlers.open_folder_dialog = () => '/out'`);
        await tab.click('#choose-outdir-btn');
        await tab.wait_for(`QM.outputDir === '/out'`);
        await tab.eval(`__FAKE__.emit('file-drop', ['/a.png', '/b.png'])`);
        await tab.eval(`__FAKE__.handlers.upscale_batch = (a) => ({ results: [{ success: true, width: 2, height: 2 }], total: 2, success: 1 })`);
        await tab.click('#upscale-btn');
        await tab.wait_for(`__H__.shown('result-panel')`);
        await tab.eval(`(() => { const e = __H__.el('model'); e.value = 'realesr-animevideov3-x4'; })()`);
        await tab.click('#reset-btn');
        const empty = `[QM.inputPaths, QM.outputPath, __H__.shown('preview-img'), __H__.shown('batch-list'), document.querySelectorAll('.batch-item').length,
            __H__.shown('drop-placeholder'), __H__.el('dropzone').classList.contains('has-image'), __H__.text('img-info'),
            __H__.shown('result-panel'), __H__.shown('progress-panel'), __H__.el('upscale-btn').disabled, __H__.shown('error-msg')]`;
        const empty_state = [[], null, false, false, 0, true, false, 'No image loaded', false, false, true, false];
        eq(await tab.eval(empty), empty_state, 'after reset');
        eq(await tab.eval(`[QM.mode, QM.outputDir, __H__.text('batch-outdir-label'), __H__.el('model').value, __H__.text('gpu-badge')]`),
            ['batch', '/out', '/out', 'realesr-animevideov3-x4', '○ CPU Mode'], 'kept by reset');

        // Clicking the current tab clears the list too.
        await tab.eval(`__FAKE__.emit('file-drop', ['/a.png'])`);
        await tab.click('#tab-batch');
        eq(await tab.eval(empty), empty_state, 'current tab clicked');

        await tab.click('#tab-single');
        eq(await tab.eval(`[QM.mode, __H__.text('drop-label'), __H__.shown('batch-panel'), QM.outputDir]`),
            ['single', 'Bild hier ablegen', false, '/out'], 'back to single');
        await load_image(tab, '/pics/a.png', small_png);
        await tab.click('#tab-single');
        eq(await tab.eval(empty), empty_state, 'single tab clicked with an image');
        eq(await tab.eval(`__H__.el('preview-img').getAttribute('src')`), '', 'source cleared');
        // The drop zone opens the chooser again once nothing is loaded.
        await tab.click('#dropzone');
        await tab.wait_for(`__FAKE__.calls_of('open_files_dialog').length === 1`);
        // The published functions behave the same.
        await tab.eval(`window.setMode('batch')`);
        eq(await tab.eval(`[QM.mode, __H__.shown('batch-panel')]`), ['batch', true], 'window.setMode');
    });
});

check('a run answer that arrives after a reset leaves the new screen alone', async () => {
    await with_page({}, async (tab) => {
        await load_image(tab, '/pics/a.png', small_png);
        await tab.eval(`__FAKE__.hold('upscale_image')`);
        await tab.click('#upscale-btn');
        await tab.wait_for(`__FAKE__.pending.upscale_image`);
        // Leaving a running screen asks first; yes cancels the run.
        await tab.click('#tab-single');
        await tab.wait_for(`__H__.shown('confirm-overlay')`);
        await tab.click('#confirm-yes');
        await tab.wait_for(`__FAKE__.calls_of('cancel_upscale').length >= 1 && !__H__.shown('progress-panel')`);
        await load_image(tab, '/pics/b.png', small_png);
        await tab.eval(`__FAKE__.pending.upscale_image.resolve({ success: true, output_path: '/old', width: 1, height: 1 })`);
        await sleep(600);
        eq(await tab.eval(`[QM.inputPaths, QM.outputPath, __H__.shown('result-panel'), __H__.shown('progress-panel'), __H__.el('upscale-btn').disabled]`),
            [['/pics/b.png'], null, false, false, false], 'stale answer ignored');
    });
});

check('drop zone look with an image: purple frame kept under hover and drag', async () => {
    await with_page({}, async (tab) => {
        const { x, y } = await tab.centre_of('#dropzone');
        await tab.mouse_move(x, y);
        await sleep(300);
        eq(await tab.eval(`[__H__.style('#dropzone','border-top-color'), __H__.style('#dropzone','background-color')]`),
            ['rgb(0, 240, 255)', 'rgba(0, 240, 255, 0.04)'], 'hover on the empty zone');
        await shot(tab, '02b-empty-hover.png');
        await tab.mouse_move(5, 5);
        await load_image(tab, '/pics/a.png', sunset_png);
        await tab.eval(`__FAKE__.emit('file-drop-hover', ['/x.png'])`);
        await tab.mouse_move(x, y);
        await sleep(300);
        eq(await tab.eval(`[__H__.style('#dropzone','border-top-color'), __H__.style('#dropzone','border-top-style'), __H__.style('#dropzone','background-color')]`),
            ['rgb(138, 43, 226)', 'solid', 'rgba(0, 240, 255, 0.04)'], 'image loaded, hovered and dragged over');
    });
});

check('screenshot: empty main screen', async () => {
    await with_page({ gpu: { has_cuda: true, has_vulkan: true, gpu_name: 'NVIDIA GeForce RTX 3060', vram_mb: 12288 } }, async (tab) => {
        await tab.wait_for(`__H__.el('gpu-badge').className === 'cuda'`);
        await shot(tab, '02-empty-main-screen.png');
        await tab.click('#tab-batch');
        await shot(tab, '02c-empty-batch-mode.png');
    });
});

// ---------------------------------------------------------------------------

async function main() {
    browser = await launch_browser();
    let failed = 0, ran = 0;
    try {
        for (const { name, fn } of checks) {
            if (only && !name.includes(only)) continue;
            ran += 1;
            const start = Date.now();
            try {
                await fn();
                console.log(`ok   ${name} (${Date.now() - start} ms)`);
            } catch (e) {
                failed += 1;
                console.log(`FAIL ${name}\n     ${e instanceof CheckFailure ? e.message : e.stack}`);
            }
        }
    } finally {
        await browser.close();
        rmSync(serve_dir, { recursive: true, force: true });
    }
    console.log(`\n${ran - failed} of ${ran} checks passed; screenshots in ${shots_dir}`);
    process.exitCode = failed ? 1 : 0;
}

await main();
