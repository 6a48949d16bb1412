#!/usr/bin/env bash
# Turns the backend's perf trace into an SVG timeline of where each utterance's time goes (one row
# per utterance, one bar per stage) and prints the table of medians and p90 per stage.
#
#   scripts/latency-report.sh [TRACE] [OUT.svg] [--since 'YYYY-mm-dd HH:MM:SS']
#
# TRACE defaults to $TOLKARIS_PERF_LOG, else ~/.config/Tolkaris/tolkaris_brain_perf_trace.log;
# OUT.svg defaults to latency-<time>.svg beside the trace.
set -euo pipefail
TRACE="${TOLKARIS_PERF_LOG:-$HOME/.config/Tolkaris/tolkaris_brain_perf_trace.log}"
OUT=""
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then TRACE="$1"; shift; fi
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then OUT="$1"; shift; fi
OUT="${OUT:-$(dirname "$TRACE")/latency-$(date +%Y%m%d-%H%M%S).svg}"
exec python3 "$(dirname "$0")/lib/latency_report.py" "$TRACE" --svg "$OUT" "$@"
