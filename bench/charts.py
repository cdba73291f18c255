"""The end-to-end benchmark's pictures: one small SVG bar chart per figure, one bar per target that
has the figure, drawn by gnuplot."""
import os
import shutil
import subprocess

# (file name, title, key in a row, scale): the figures worth a picture.
CHARTS = [
    ("cpu-per-request", "CPU ms per request, 64 keep-alive clients (lower is better)", "a.cpu_s_per_1000", 1),
    ("latency-median", "median latency, one client, µs (lower is better)", "f.latency_median_us", 1),
    ("latency-p99", "99th-percentile latency, one client, µs (lower is better)", "f.latency_p99_us", 1),
    ("throughput", "256 MiB body, MiB/s (higher is better)", "c.mib_per_s", 1),
    ("memory-per-stream", "resident KiB per open statistics stream (lower is better)", "d.rss_per_stream_kib", 1),
    ("memory-per-idle-connection", "resident KiB per idle connection (lower is better)", "e.rss_per_conn_kib", 1),
    ("memory-at-rest", "resident MiB at rest, after start (lower is better)", "rss_start_kib", 1 / 1024.0),
]


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def shown(value):
    """A bar's label: three significant digits, whole numbers from 100 up, with thousands separated."""
    return "{:,.0f}".format(value) if value >= 100 else "%.3g" % value


def script(path, title, bars):
    """The gnuplot program drawing `bars` ((label, value) pairs) into path."""
    data = "\n".join("%s %.6g %s" % (quoted(label), value, quoted(shown(value))) for label, value in bars)
    return "\n".join([
        "set terminal svg size %d,300 dynamic font 'sans,11'" % max(520, 100 * len(bars) + 80),
        "set output %s" % quoted(path),
        "set title %s" % quoted(title),
        "set style fill solid 0.8 border -1",
        "set boxwidth 0.6",
        "set yrange [0:*]",
        "set offsets 0, 0, graph 0.12, 0",
        "set grid ytics",
        "unset key",
        "$bars << EOD", data, "EOD",
        "plot $bars using 0:2:xtic(1) with boxes lc rgb '#4878a8', "
        "'' using 0:2:3 with labels offset 0,0.7",
        "",
    ])


def draw(rows, columns, out_dir):
    """Draws every chart into out_dir from rows (label -> figures), bars in the order of columns;
    returns the files written, or a line saying why none were."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return [], "no charts: gnuplot is not installed"
    written = []
    for name, title, key, scale in CHARTS:
        bars = [(label, rows[label][key] * scale) for label in columns
                if rows.get(label, {}).get(key) is not None]
        if not bars:
            continue
        path = os.path.join(out_dir, "chart-%s.svg" % name)
        result = subprocess.run([gnuplot], input=script(path, title, bars), text=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if result.returncode != 0:
            return written, "gnuplot failed on %s: %s" % (name, result.stderr.strip())
        written.append(path)
    return written, None
