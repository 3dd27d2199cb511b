# Turns the raw figures of bench/compare/run.sh into the Markdown table.
# Input lines: ROUND NAME cpu=S wall=S read=S write=S frames=N
# Every figure is CPU seconds per 60 s of audio. A net figure is taken round
# by round (the case minus its baseline measured next to it in the same
# round), and so are the ratios; medians, minima and maxima are over rounds.

function field(s, key,    n, i, parts, kv) {
    n = split(s, parts, " ")
    for (i = 1; i <= n; i++) {
        split(parts[i], kv, "=")
        if (kv[1] == key) return kv[2] + 0
    }
    return 0
}

# Sorts a[1..n] in place.
function sort(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) {
        t = a[i]
        for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]
        a[j + 1] = t
    }
}

# Sets MED, MIN, MAX from a[1..n].
function summarise(a, n) {
    sort(a, n)
    MIN = a[1]; MAX = a[n]
    MED = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}

# op: "gross" name; "net" name minus base; "ratio" (a - abase) / (b - bbase)
function stat(name, base,    r, n, a) {
    n = 0
    for (r = 1; r <= R; r++) if ((name, r) in v && (base == "" || (base, r) in v))
        a[++n] = v[name, r] - (base == "" ? 0 : v[base, r])
    if (n == 0) { MED = MIN = MAX = "n/a"; return 0 }
    summarise(a, n)
    return 1
}

function ratio(num, numBase, den, denBase,    r, n, a, x, y) {
    n = 0
    for (r = 1; r <= R; r++) {
        if (!((num, r) in v) || !((den, r) in v)) continue
        x = v[num, r] - (numBase == "" ? 0 : v[numBase, r])
        y = v[den, r] - (denBase == "" ? 0 : v[denBase, r])
        if (y > 0) a[++n] = x / y
    }
    if (n == 0) { MED = MIN = MAX = "n/a"; return 0 }
    summarise(a, n)
    return 1
}

function fmt(x) { return x == "n/a" ? x : sprintf("%.3f", x) }
function span(    m) { return fmt(MED) " (" fmt(MIN) "–" fmt(MAX) ")" }
function rspan() { return MED == "n/a" ? "n/a" : sprintf("%.3f (%.3f–%.3f)", MED, MIN, MAX) }

# One row of the targets table. sense ">=" means the ratio must be at least
# the target, "<=" at most.
function target(label, ours, oursBase, peerLabel, peer, peerBase, num, numBase, den, denBase, sense, goal,
                o, p, q, ok) {
    stat(ours, oursBase); o = span()
    stat(peer, peerBase); p = span()
    ratio(num, numBase, den, denBase); q = rspan()
    ok = MED == "n/a" ? "n/a" : (sense == ">=" ? (MED >= goal ? "yes" : "no") : (MED <= goal ? "yes" : "no"))
    printf "| %s | %s | %s | %s | %s | %s %s | %s |\n", label, o, peerLabel, p, q, sense, goal, ok
}

{
    r = $1 + 0; name = $2
    seconds = field($0, "cpu"); frames = field($0, "frames")
    # Per 60 s of audio: the drivers process whole blocks only.
    if (frames > 0) seconds = seconds * 2646000 / frames
    v[name, r] = seconds
    if (index($0, "heap=") > 0) heap[name] = field($0, "heap")
    if (r > R) R = r
}

END {
    printf "# Side-by-side cost: our chains and the tools people would use instead\n\n"
    printf "Made by `bash bench/compare/run.sh` (commit %s, %s): %d rounds in alternation, pinned with taskset to CPU %d of %s. The library's block loops ran at the `%s` instruction-set level, chosen at run time from the processor (the build itself is portable x86-64); the `@baseline` rows hold them at the build's own SSE2 level (`DQX_SIMD=baseline`).\n", commit, date, R, cpu, machine, simd
    printf "Input: 60 s of 44.1 kHz stereo white noise peaking at -6 dBFS; a 48000-tap stereo kernel of decaying noise.\n"
    printf "Every figure is **CPU seconds per 60 s of audio**: median (min–max) over the rounds. Ours run through the shared object's `AELI` record in 1024-frame blocks, processing only (file reading and writing timed apart and left out). *Net* figures subtract, round by round, the library's idle chain of the same mode (16-bit conversions and the limiters, which always run) or, for sox, `sox … trim 0` (reading and format conversion). Ratios are taken round by round, then the median.\n\n"

    printf "## Targets\n\n"
    printf "| ours | CPU s | peer | CPU s | ratio | target | holds |\n"
    printf "|---|---|---|---|---|---|---|\n"
    target("headphone chain, every fixed-point module", "hp", "", "sox headphone chain (net)", "sox_hp", "sox_io",
           "sox_hp", "sox_io", "hp", "", ">=", 8)
    target("speaker chain", "spk", "", "sox speaker chain (net)", "sox_spk", "sox_io",
           "sox_spk", "sox_io", "spk", "", ">=", 8)
    target("equalizer, 10 bands (net)", "eq", "idle_hp", "sox equalizer ×10 (net)", "sox_eq10", "sox_io",
           "sox_eq10", "sox_io", "eq", "idle_hp", ">=", 3)
    target("reverb (net)", "reverb", "idle_hp", "sox reverb (net)", "sox_reverb", "sox_io",
           "sox_reverb", "sox_io", "reverb", "idle_hp", ">=", 3)
    target("crossfeed (net); ratio ours / peer", "crossfeed", "idle_hp", "libbs2b, 16-bit", "bs2b", "",
           "crossfeed", "idle_hp", "bs2b", "", "<=", 2)
    target("convolver block path (in-process); ratio ours / peer", "stage", "", "FFTW floor, same algorithm", "floor", "",
           "stage", "", "floor", "", "<=", 1.15)
    target("convolver block path (in-process); ratio ours / peer", "stage", "", "zita-convolver, uniform 4096", "zita", "",
           "stage", "", "zita", "", "<=", 1.0)
    target("convolver through the library (net); ratio ours / peer", "convolver", "idle_hp", "FFTW floor, same algorithm", "floor", "",
           "convolver", "idle_hp", "floor", "", "<=", 1.15)
    stat("hp_conv_vhe", "")
    o = span()
    rt = MED > 0 ? 60 / MED : 0
    printf "| headphone chain with convolver and surround | %s | real time | 60.000 | %.0f× real time | >= 300× | %s |\n\n", o, rt, (rt >= 300 ? "yes" : "no")
    printf "Ratios of the first four rows are peer / ours (how many times faster we are); the convolver and crossfeed rows are ours / peer (how many times the peer's cost we take). The in-process convolver block path is the library's `Convolver` (both engines, its FIFOs and block loops) called directly on float frames, 1024 per call: the float stage without the unit's 16-bit conversions and limiters, whose cost depends on the signal and so does not cancel exactly in the net figure through the library.\n\n"

    printf "## Our chains and modules\n\n"
    printf "| case | CPU s | net of idle chain | real-time factor |\n"
    printf "|---|---|---|---|\n"
    n = split("idle_hp hp hp_conv_vhe hp_conv_vhe_file idle_spk spk eq stereo diff reverb gain dynamic bass clarity crossfeed surround convolver correction idle_hp@baseline hp@baseline hp_conv_vhe@baseline spk@baseline", names, " ")
    for (i = 1; i <= n; i++) {
        c = names[i]
        if (!stat(c, "")) continue
        g = span(); rt = MED > 0 ? 60 / MED : 0
        base = (c == "idle_spk" || c == "spk" || c == "correction") ? "idle_spk" : "idle_hp"
        if (c ~ /@baseline$/) base = (c == "spk@baseline") ? "" : "idle_hp@baseline"
        if (c == base || base == "") net = "—"
        else { stat(c, base); net = span() }
        printf "| %s | %s | %s | %.0f× |\n", c, g, net, rt
    }
    if (stat("stage", "")) printf "| convolver block path, in-process (no unit) | %s | — | %.0f× |\n", span(), (MED > 0 ? 60 / MED : 0)
    printf "\nhp: equalizer, stereo widening and depth, differential surround, reverb, playback gain, dynamic bass, bass enhancer (mode 1, the FIR path), clarity (mode 2, HiFi), crossfeed. hp_conv_vhe adds the convolver (kernel streamed with its CRC) and headphone surround level 2; hp_conv_vhe_file names the kernel as a file instead. spk: equalizer, reverb, speaker correction, playback gain. Single-module cases (and the idle chains they are netted against) enable only that module and move the limiters' gate to 10 times full scale, so that a module whose output passes full scale is not charged with the limiters' limiting work; the limiters still run on every sample. The chains keep the default gate, as their sox counterparts end in a limiter too. The settings are in bench/compare/fxrun.cpp.\n\n"

    if (("idle_hp" in heap) && ("convolver" in heap)) {
        # 3B + (B + 1)(4S + 6) floats per engine, two engines, B = 4096, S = 12.
        formula = 2 * (3 * 4096 + 4097 * (4 * 12 + 6)) * 4
        loaded = heap["convolver"] - heap["idle_hp"]
        printf "## Memory per instance\n\n"
        printf "| instance | heap bytes |\n|---|---|\n"
        printf "| headphone chain, no kernel | %d |\n", heap["idle_hp"]
        printf "| with the 48000-tap stereo kernel loaded | %d |\n", heap["convolver"]
        printf "| the kernel's share | %d, against %d from the engines' formula 3B + (B + 1)(4S + 6) floats × 2 engines (%+.2f %%) |\n\n", loaded, formula, 100 * (loaded - formula) / formula
        printf "Heap in use (glibc's mallinfo2, page-aligned blocks included) after the instance is created and set up, minus before; FFTW's shared plans are part of the first figure.\n\n"
    }

    printf "## Peers\n\n"
    printf "| peer | CPU s | net of I/O | real-time factor |\n"
    printf "|---|---|---|---|\n"
    n = split("sox_hp sox_spk sox_eq10 sox_reverb sox_io bs2b floor floor_estimate zita", names, " ")
    for (i = 1; i <= n; i++) {
        c = names[i]
        if (!stat(c, "")) continue
        g = span(); rt = MED > 0 ? 60 / MED : 0
        if (c ~ /^sox_/ && c != "sox_io") { stat(c, "sox_io"); net = span() } else net = "—"
        printf "| %s | %s | %s | %.0f× |\n", c, g, net, rt
    }
    printf "\nsox 14.4.2, single-threaded, reading the noise as WAV and writing nothing (`-n`): headphone chain = 10 × `equalizer` + `reverb 50 50 50` + `bass +3 treble +2` + `compand` (the gain) + `earwax` (the crossfeed) + `delay` and `compand` (the limiter); speaker chain the same without `earwax`. zita-convolver 4: quantum, minimum and maximum partition 4096, FFTW_MEASURE and vector mode, float in and out. The floor: our convolution algorithm written straight against FFTW (B = 4096, N = 8192, planar multiply-accumulate in 4-wide vectors, FFTW_MEASURE), float in and out; floor_estimate is the same with FFTW_ESTIMATE plans. libbs2b 3.1: default level, 16-bit frames in 1024-frame blocks.\n"
}
