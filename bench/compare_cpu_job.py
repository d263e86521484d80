#!/usr/bin/python3
"""Side-by-side timing of the whole CPU job against Pillow, libvips and
ImageMagick, each run in a fresh process, several times, on the same inputs.

The job: decode, enlarge 4x with Lanczos3, fit into a 3000 x 3000 square (or
--target) with black borders (triangle/bilinear), write JPEG at quality 95
(or, with --format png, PNG at each tool's default compression). --sizes
chooses the inputs (crops or scalings of one photo), e.g. 4000x3000 for a
12 MP phone photo, 6000x4000 for a 24 MP camera photo. Ours runs through
`quillmere-engine upscale_image` with the CPU forced, so it includes its PNG
intermediate; the others keep the enlarged image in memory.

Prints the median wall time, CPU time (user + system) and peak RSS of each
tool per input, each tool's ratios to ours, and our per-stage times from
`cpu_job_stages` (built beside the engine, in bench/).

Peak memory is each child's own: the inputs are made by a child process, so
this script never loads an image library and a freshly started child does
not inherit a large parent's resident pages into its peak.

    bench/compare_cpu_job.py --engine build/quillmere-engine [--runs 5] [--format png]
        [--sizes 4000x3000 6000x4000] [--target 9500] [--baseline OTHER-ENGINE]

--baseline adds another build of the engine (e.g. one from before a change)
as the tool "baseline", run interleaved with ours, for before/after pairs.

The photo comes from Debian's lomiri-wallpapers-16.04, Pillow from
python3-pil (both installed by scripts/setup.sh).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WALLPAPER = "/usr/share/backgrounds/Dragonfly_by_Bolly.jpg"
SIZES = [(500, 500), (1000, 1000), (1500, 1500), (2000, 1333)]

# Run by a child python: square crops of the wallpaper for the square sizes,
# the whole wallpaper for the others.
MAKE_INPUTS = r"""
import os, sys
from PIL import Image
src_path, folder = sys.argv[1], sys.argv[2]
src = Image.open(src_path).convert("RGB")
side = min(src.width, src.height)
square = src.crop(((src.width - side) // 2, (src.height - side) // 2,
                   (src.width + side) // 2, (src.height + side) // 2))
for arg in sys.argv[3:]:
    w, h = map(int, arg.split("x"))
    img = (square if w == h else src).resize((w, h), Image.LANCZOS)
    img.save(os.path.join(folder, f"input_{w}x{h}.jpg"), "JPEG", quality=92)
"""

PILLOW_JOB = r"""
import sys
from PIL import Image
src, dst, t = sys.argv[1], sys.argv[2], int(sys.argv[3])
Image.MAX_IMAGE_PIXELS = None
im = Image.open(src).convert("RGB")
big = im.resize((im.width * 4, im.height * 4), Image.LANCZOS)
s = t / max(big.width, big.height)
nw, nh = max(1, int(big.width * s)), max(1, int(big.height * s))
fit = big.resize((nw, nh), Image.BILINEAR)
canvas = Image.new("RGB", (t, t), (0, 0, 0))
canvas.paste(fit, ((t - nw) // 2, (t - nh) // 2))
if dst.endswith(".png"):
    canvas.save(dst, "PNG")
else:
    canvas.save(dst, "JPEG", quality=95)
"""


def make_inputs(folder, wanted):
    sizes = [f"{w}x{h}" for w, h in wanted]
    subprocess.run(["/usr/bin/python3", "-c", MAKE_INPUTS, WALLPAPER, folder, *sizes], check=True)
    return [os.path.join(folder, f"input_{s}.jpg") for s in sizes]


def run_measured(argv):
    """Wall seconds, CPU seconds (user + system) and peak RSS in MiB of one child."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = status
    proc.stderr.close()
    if status != 0:
        raise RuntimeError(f"{argv[0]} failed ({status}): {err.decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def imagemagick_convert():
    # The real binary when it is there, not a wrapper earlier on the path.
    for candidate in ("/usr/bin/convert-im6.q16", "/usr/bin/convert"):
        if os.access(candidate, os.X_OK):
            return candidate
    return shutil.which("convert") or "convert"


def tools(engine, work, fmt, target, baseline=None):
    def engine_job(binary):
        def job(src, dst):
            req = {"request": {"input_path": src, "output_path": dst,
                               "model": "realesrgan-x4plus", "scale": 4, "target_size": target,
                               "fit_mode": "fill_black", "output_format": fmt,
                               "jpg_quality": 95, "force_cpu": True}}
            return [[binary, "upscale_image", json.dumps(req)]]
        return job

    ours = engine_job(engine)

    def pillow(src, dst):
        return [["/usr/bin/python3", "-c", PILLOW_JOB, src, dst, str(target)]]

    def vips(src, dst):
        big = os.path.join(work, "vips_big.v")
        # vips resize scales by a factor; 3000 / longest side of the 4x image.
        return [["vips", "resize", src, big, "4", "--kernel", "lanczos3"],
                ["sh", "-c", f"vips thumbnail {big} {dst}.v {target} --size both && "
                             f"vips gravity {dst}.v {dst}{'[Q=95]' if fmt == 'jpg' else ''} "
                             f"centre {target} {target} --extend black"]]

    convert = imagemagick_convert()

    def magick(src, dst):
        return [[convert, src, "-filter", "Lanczos", "-resize", "400%", "-filter", "Triangle",
                 "-resize", f"{target}x{target}", "-background", "black", "-gravity", "center",
                 "-extent", f"{target}x{target}", *(["-quality", "95"] if fmt == "jpg" else []), dst]]

    table = {"quillmere": ours, "pillow": pillow, "libvips": vips, "imagemagick": magick}
    if baseline:
        table["baseline"] = engine_job(baseline)
    return table


def stage_times(stages_tool, src, runs):
    """Our per-stage medians as printed by cpu_job_stages, or None."""
    if not stages_tool:
        return None
    done = subprocess.run([stages_tool, src, str(runs)], capture_output=True, text=True)
    if done.returncode != 0:
        return f"cpu_job_stages failed: {done.stderr.strip()}"
    return done.stdout.rstrip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--engine", required=True, help="path to quillmere-engine")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", nargs="*", help="tool names to run")
    parser.add_argument("--format", choices=["jpg", "png"], default="jpg",
                        help="the final file's format")
    parser.add_argument("--sizes", nargs="*", help="input sizes WxH (default: 500x500 to 2000x1333)")
    parser.add_argument("--target", type=int, default=3000, help="side of the square result")
    parser.add_argument("--stages", help="path to cpu_job_stages "
                                         "(default: bench/cpu_job_stages beside the engine)")
    parser.add_argument("--no-stages", action="store_true", help="skip the per-stage times")
    parser.add_argument("--baseline", help="another quillmere-engine, run as the tool 'baseline'")
    args = parser.parse_args()

    engine = os.path.abspath(args.engine)
    stages_tool = None
    if not args.no_stages:
        stages_tool = args.stages or os.path.join(os.path.dirname(engine), "bench",
                                                  "cpu_job_stages")
        if not os.access(stages_tool, os.X_OK):
            print(f"(no per-stage times: {stages_tool} not found)")
            stages_tool = None

    with tempfile.TemporaryDirectory() as work:
        wanted = ([tuple(map(int, x.split("x"))) for x in args.sizes] if args.sizes else SIZES)
        inputs = make_inputs(work, wanted)
        table = tools(engine, work, args.format, args.target,
                      os.path.abspath(args.baseline) if args.baseline else None)
        names = args.only or list(table)
        summary = []
        for src in inputs:
            label = os.path.basename(src)[6:-4]
            # Interleave the tools run by run so machine noise hits all alike.
            samples = {n: [] for n in names}
            for _ in range(args.runs):
                for name in names:
                    dst = os.path.join(work, f"out_{name}.{args.format}")
                    wall = cpu = peak = 0.0
                    for argv in table[name](src, dst):
                        w, c, p = run_measured(argv)
                        wall, cpu, peak = wall + w, cpu + c, max(peak, p)
                    samples[name].append((wall, cpu, peak))
            medians = {name: (statistics.median(x[0] for x in s),
                              statistics.median(x[1] for x in s), max(x[2] for x in s))
                       for name, s in samples.items()}

            print(f"\n{label} into {args.target} {args.format}  (median of {args.runs}; "
                  f"peak = largest of the runs)")
            print(f"{'tool':>12} {'wall s':>8} {'cpu s':>8} {'peak MiB':>9}"
                  f" {'wall/ours':>9} {'cpu/ours':>9} {'peak/ours':>9}")
            ours = medians.get("quillmere")
            for name in names:
                wall, cpu, peak = medians[name]
                ratios = (f" {wall / ours[0]:9.2f} {cpu / ours[1]:9.2f} {peak / ours[2]:9.2f}"
                          if ours else "")
                print(f"{name:>12} {wall:8.3f} {cpu:8.3f} {peak:9.1f}{ratios}")
            others = [n for n in names if n != "quillmere"]
            if ours and others:
                fastest = min(others, key=lambda n: medians[n][0])
                w, c, p = medians[fastest]
                line = (f"{label:>10}: fastest other is {fastest}; it takes {w / ours[0]:.2f}x our "
                        f"wall time, {c / ours[1]:.2f}x our CPU time, {p / ours[2]:.2f}x our peak")
                print(line)
                summary.append(line)
            if "quillmere" in names:
                stages = stage_times(stages_tool, src, args.runs)
                if stages:
                    print("our stages (cpu_job_stages, median):")
                    print("  " + stages.replace("\n", "\n  "))
            sys.stdout.flush()
        if summary:
            print("\nsummary")
            print("\n".join(summary))


if __name__ == "__main__":
    main()
