#!/usr/bin/env python3
"""Prints the soak figures of samples.jsonl as a table: summary.py OUT/samples.jsonl"""
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
cols = ["t", "rss_kb", "threads", "fds", "chromium_procs", "chromium_rss_kb"]
print(" ".join(f"{c:>10}" for c in cols + ["fps", "brFps", "skipped", "gpuLate", "maxLate", "rec", "recOut", "recDrop", "recLate", "onair", "sse", "errs"]))
for r in rows:
    st = r.get("status", {}).get("channel", {}).get("status", {})
    stats = st.get("stats", {})
    rec = next((o for o in st.get("outputs", []) if o.get("type") == "record"), {})
    vals = [r[c] for c in cols] + [stats.get("outputFps"), stats.get("browserFps"), stats.get("framesSkipped"),
            stats.get("gpuLate"), stats.get("maxLateMs"), rec.get("recording"), rec.get("framesOut"),
            rec.get("framesDropped"), rec.get("framesLate"), r["onair"], r["sse_events"],
            r["status_err"] + r["jpg_err"] + r["rec_err"] + r["client_reconnects"] + r["sse_reconnects"]]
    print(" ".join(f"{str(v):>10}" for v in vals))
