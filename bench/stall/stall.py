#!/usr/bin/env python3
"""The stall benchmark's inputs and its report; bench/stall/run.sh calls it.

    stall.py archives DIR            the 1 GiB mesh, the stamp archive of 10,000 entries,
                                     the cookie page's nginx directives
    stall.py registry FOLDER COUNT [SUB]
                                     a registry.json of COUNT stamps, each with its file in
                                     FOLDER/SUB (default "Registry", which the host does not
                                     list; "Stamps" puts them in its tray)
    stall.py report WORK ENGINE      the table of every case run in WORK
"""
import datetime
import hashlib
import json
import os
import statistics
import sys
import zipfile

GIB = 1 << 30
# The host's extraction limits (host/archive_p.h): entries in all, bytes unpacked in all.
HOST_MAX_ENTRIES = 10000
HOST_MAX_TOTAL = GIB
COOKIES = 10000
FRAME_MS = 16.0


def metadata(kind, name, thumbnail=None):
    xml = f'<?xml version="1.0" encoding="UTF-8"?>\n<metadata>\n  <type>{kind}</type>\n  <name>{name}</name>\n'
    if thumbnail:
        xml += f"  <thumbnail>{thumbnail}</thumbnail>\n"
    return (xml + "</metadata>\n").encode()


def png(seed):
    return b"\x89PNG\r\n\x1a\n" + hashlib.sha256(str(seed).encode()).digest() * 8


def archives(folder):
    os.makedirs(folder, exist_ok=True)
    # The mesh fills the host's limit to the byte: metadata.xml and the OBJ unpack to 1 GiB.
    meta = metadata("Mesh", "big_mesh.obj")
    mesh = os.path.join(folder, "mesh1g.zip")
    if not os.path.exists(mesh):
        line = b"v 0.125 0.250 0.500\n"
        size = HOST_MAX_TOTAL - len(meta)
        block = line * (1 << 16)
        with zipfile.ZipFile(mesh + ".part", "w", zipfile.ZIP_STORED, allowZip64=False) as z:
            z.writestr("metadata.xml", meta)
            with z.open(zipfile.ZipInfo("big_mesh.obj", date_time=(2026, 12, 23, 10, 0, 0)), "w") as out:
                left = size - 1
                while left > 0:
                    piece = block[: min(len(block), left)]
                    out.write(piece)
                    left -= len(piece)
                out.write(b"\n")
        os.replace(mesh + ".part", mesh)
    # Stamps: metadata.xml and 9,999 small pictures, the most entries the host extracts;
    # installation takes the one metadata names, extraction handles them all.
    stamps = os.path.join(folder, "stamps10k.zip")
    if not os.path.exists(stamps):
        with zipfile.ZipFile(stamps + ".part", "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("metadata.xml", metadata("Stamp", "s00000.png"))
            for i in range(HOST_MAX_ENTRIES - 1):
                z.writestr(f"s{i:05}.png", png(i))
        os.replace(stamps + ".part", stamps)
    # One answer setting 10,000 cookies; short ones, so that the headers (about 210 KiB)
    # stay below what either engine's network stack accepts.
    with open(os.path.join(folder, "cookies.conf"), "w") as conf:
        for i in range(COOKIES):
            conf.write(f'            add_header Set-Cookie "c{i}=1";\n')


def registry(folder, count, sub=os.path.join("Stamps", "Registry")):
    # In a folder of a kind folder: the registry ignores files anywhere else, and the host lists
    # only what lies in the kind folder itself.
    folder = os.path.abspath(folder)
    stamps = os.path.join(folder, sub)
    os.makedirs(stamps, exist_ok=True)
    items = []
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat().replace("+00:00", "Z")
    for i in range(count):
        name = f"registry_{i:05}.png"
        path = os.path.join(stamps, name)
        with open(path, "wb") as f:
            f.write(png(i)[:64])
        items.append({
            "source": f"http://127.0.0.1:1/downloads/stamps/registry_{i:05}.zip",
            "kind": "Stamp",
            "name": name,
            "files": [path],
            "size": 1000 + i,
            "sha256": hashlib.sha256(str(i).encode()).hexdigest(),
            "etag": f'"{i}"',
            "lastModified": "Wed, 23 Dec 2026 10:00:00 GMT",
            "installedAt": now,
        })
    with open(os.path.join(folder, "registry.json"), "w") as f:
        json.dump({"version": 1, "items": items}, f, indent=4)


def read_lines(path):
    out = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        out.append(json.loads(line))
                    except ValueError:
                        pass
    return out


def nginx_start_ms(work, uri):
    """When nginx began answering URI (its log line is written at the end), epoch ms."""
    path = os.path.join(work, "nginx", "timed.log")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[4] == uri:
                return (float(fields[0]) - float(fields[1])) * 1000
    return None


def phase_lines(run, work):
    """The recorder's lines that span the run's phase."""
    stall = read_lines(os.path.join(run, "stall.jsonl"))
    with open(os.path.join(run, "phase")) as f:
        kind, _, arg = f.read().strip().partition(" ")
    if kind == "all":
        return stall, None
    if kind == "last":
        if not stall:
            return [], None
        end = stall[-1]["epochMs"]
        return [s for s in stall if s["epochMs"] > end - float(arg)], None
    if kind == "uri":
        start = nginx_start_ms(work, arg)
        if start is None:
            return [], f"nginx never answered {arg}"
        return [s for s in stall if s["epochMs"] >= start], None
    if kind == "event":
        log = read_lines(os.path.join(run, "host.log"))
        index = next((n for n, e in enumerate(log, 1) if e.get("call") == "Host" and e.get("event") == arg), None)
        if index is None:
            return [], f"the host logged no {arg}"
        return [s for s in stall if s["hostLogLines"] >= index], None
    return [], f"unknown phase {kind}"


def figures(run, work):
    lines, problem = phase_lines(run, work)
    log = read_lines(os.path.join(run, "host.log"))
    result = {"problem": problem}
    if lines:
        intervals = [s["interval"] for s in lines]
        result["gap"] = max(i["gapMs"] for i in intervals)
        result["own"] = max(i["ownGapMs"] for i in intervals)
        result["over16"] = sum(i["over16"] for i in intervals)
        result["ownOver16"] = sum(i["ownOver16"] for i in intervals)
        result["hostCall"] = max(i["hostCallMs"] for i in intervals)
    elif not problem:
        result["problem"] = "no stall record"
    paints = [e["milliseconds"] for e in log if e.get("call") == "Host" and e.get("event") == "FirstPaint"]
    result["paint"] = paints[0] if paints else None
    extracts = [e for e in log if e.get("call") == "ExtractArchiveFile"]
    timed = [e["milliseconds"] for e in extracts if "milliseconds" in e]
    result["extract"] = max(timed) if timed else None
    result["extracts"] = len(extracts)
    statuses = [e.get("text", "") for e in log if e.get("call") == "SetStatus"]
    result["status"] = statuses[-1].replace("\n", " ") if statuses else ""
    rows = [e["rows"] for e in log if e.get("call") == "Host" and e.get("event") == "Grab" and "rows" in e]
    result["rows"] = rows[-1] if rows else None
    kept = os.path.join(run, "registry-items")
    result["registry"] = int(open(kept).read()) if os.path.exists(kept) else None
    if os.path.exists(os.path.join(run, "unfinished")):
        result["problem"] = "did not finish: " + open(os.path.join(run, "unfinished")).read().strip()
    return result


def fmt(value, digits=1):
    return "n/a" if value is None else f"{value:.{digits}f}"


def report(work, engine):
    with open(os.path.join(work, "cases")) as f:
        cases = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    print(f"\nGUI-thread gaps ({engine}), ms; 'own' leaves out the host's ExtractArchiveFile time;"
          f" target: own <= {FRAME_MS:.0f} ms")
    header = f"{'case':44} {'gap':>8} {'own':>8} {'>16ms':>6} {'own>16':>6} {'extract':>8} {'(log)':>8} {'paint':>8}  note"
    print(header)
    print("-" * len(header))
    paints = {}
    for name, label, runs in cases:
        results = [figures(os.path.join(work, "runs", f"{name}-{n}"), work) for n in range(1, int(runs) + 1)]
        problems = [r["problem"] for r in results if r["problem"]]
        good = [r for r in results if not r["problem"]]

        def med(key):
            values = [r[key] for r in good if r.get(key) is not None]
            return statistics.median(values) if values else None

        paints[name] = med("paint")
        own = med("own")
        note = "; ".join(sorted(set(problems)))
        if not note and good:
            note = "meets the frame" if own is not None and own <= FRAME_MS else "over the frame"
            last = good[-1]
            if last["status"]:
                note += f'; status "{last["status"][:60]}"'
            if last["rows"] is not None:
                note += f"; {last['rows']} rows listed"
            if last["registry"] is not None:
                note += f"; {last['registry']} registry items kept"
        if int(runs) > 1:
            note += f" (median of {len(good)} runs)"
        print(f"{label:44} {fmt(med('gap')):>8} {fmt(own):>8} {fmt(med('over16'), 0):>6} "
              f"{fmt(med('ownOver16'), 0):>6} {fmt(med('hostCall')):>8} {fmt(med('extract')):>8} "
              f"{fmt(paints[name]):>8}  {note}")
    if paints.get("registry") is not None and paints.get("registry0") is not None:
        late = paints["registry"] - paints["registry0"]
        print(f"\nfirst paint with 40,000 registry items {paints['registry']:.1f} ms, without {paints['registry0']:.1f} ms:"
              f" {late:+.1f} ms; target within 1000 ms: " + ("met" if late <= 1000 else "MISSED"))


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "archives":
        archives(sys.argv[2])
    elif len(sys.argv) in (4, 5) and sys.argv[1] == "registry":
        registry(sys.argv[2], int(sys.argv[3]), *sys.argv[4:])
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        report(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
