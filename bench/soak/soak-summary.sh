#!/usr/bin/env bash
# Summary of a soak's samples (lines "EPOCH rss_kb=N threads=N fds=N ..."): per
# 5 minutes the mean and lowest RSS and the most threads and descriptors, then the
# growth after a warm-up (default 10 minutes): the last full window's mean and lowest
# RSS against those of the first window after the warm-up. The RSS of a unit under
# load swings with its clients and rebuilds, so single samples are compared by none.
# A sample without an RSS (the unit gone) is a failed sample: it gives no figure, is
# counted, and makes the status 1, as do no samples at all. Samples whose web
# request found no answer within 5 s are counted beside.
#
#   soak-summary.sh SAMPLES_LOG [WARM_UP_SECONDS]
samples=$1
warm=${2:-600}
awk -v warm="$warm" '
  /rss_kb=/ && !/rss_kb=[0-9]/ { failed++; next }
  /get_sys=/ && !/get_sys=200/ { unanswered++ }
  /rss_kb=[0-9]/ {
    t = $1; if (t0 == "") t0 = t
    split($2, r, "="); split($3, th, "="); split($4, f, "=")
    w = int((t - t0) / 300)
    n[w]++; sum[w] += r[2]
    if (!(w in lo) || r[2] < lo[w]) lo[w] = r[2]
    if (th[2] > hith[w]) hith[w] = th[2]
    if (f[2] > hifd[w]) hifd[w] = f[2]
    if (w > last) last = w
    if (t - t0 > span) span = t - t0
  }
  END {
    if (t0 == "") { printf "no samples with an RSS (%d failed): nothing measured\n", failed; exit 1 }
    printf "%-9s %-9s %-13s %-12s %-8s %s\n", "minutes", "samples", "rss mean kB", "rss low kB", "threads", "fds"
    for (w = 0; w <= last; w++)
      if (n[w]) printf "%3d-%-5d %-9d %-13d %-12d %-8d %d\n", w * 5, w * 5 + 5, n[w], sum[w] / n[w], lo[w], hith[w], hifd[w]
    printf "%d samples, %d failed (the unit gone), %d whose web request got no answer within 5 s\n", NR, failed, unanswered
    b = int(warm / 300)
    # The last window counts only when it is full; otherwise the one before it.
    e = (span - last * 300 >= 290) ? last : last - 1
    if (e <= b || !n[b] || !n[e]) { printf "run of %d s: too short for growth after a %d-s warm-up\n", span, warm; exit failed > 0 }
    mb = sum[b] / n[b]; me = sum[e] / n[e]
    printf "run of %d s; growth after the first %d min (window %d-%d min against %d-%d min): mean %+.1f%% (%d -> %d kB), low %+.1f%% (%d -> %d kB)\n", \
      span, warm / 60, e * 5, e * 5 + 5, b * 5, b * 5 + 5, 100 * (me - mb) / mb, mb, me, 100 * (lo[e] - lo[b]) / lo[b], lo[b], lo[e]
    exit failed > 0
  }' "$samples"
