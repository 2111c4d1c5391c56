"""The report of scripts/bench-relay.sh, from its raw results file.

Usage: relay_report.py RESULTS CLOCK_TICKS_PER_SECOND

Each line of RESULTS is key=value pairs: one line per run of the load generator
(case=...), the index answers each proxy logged (index=...), peak memory after
a case (memory=...), the memory case's steps (memory_step=...) and the one try
of a tunnel through the baseline (tunnel_try=...). Contenders: tovix_proxy
("after"), baseline ("before", only when the run was given one), tinyproxy,
nginx, and in the relay cases floor (bench/floor_relay, when asked for), in the
1 GiB and tunnel cases floor_splice (the same moving the answer with splice). Figures are
medians over the rounds; a ratio is the median of the
rounds' own ratios, with their range. It prints one block per case, with each
proxy's ratio to floor_relay in the relay cases and to nginx straight (no
proxy) in the 1 GiB and tunnel cases, a table of before, after and tinyproxy,
a table of every contender's CPU time per request in every case, the targets
met or missed (a missed target does not fail the run), and last one "CASE
ratio: R" line per case (after over tinyproxy), "relay 1k c1 ratio: R" last.
"""
import statistics
import sys

MIB = 1024

NUMBERS = ("requests", "errors", "req_per_s", "p50_ms", "p99_ms", "ttfb_p50_ms", "mb_per_s", "cpu_ticks",
           "seconds", "held_idle", "held_relays")


def parse(path, ticks_per_second):
    runs = {}      # (case, contender, file) -> list of runs
    rounds = {}    # (case, round) -> {(contender, file): run}
    other = {"memory": {}, "index": {}, "steps": {}, "tunnel_try": None}
    for line in open(path):
        fields = dict(item.split("=", 1) for item in line.split())
        for key in NUMBERS:
            if key in fields:
                fields[key] = float(fields[key])
        if "memory" in fields:
            other["memory"][(fields["memory"], fields["case"])] = int(fields["vm_hwm_kb"])
        elif "index" in fields:
            other["index"][fields["contender"]] = fields
        elif "memory_step" in fields:
            other["steps"][(fields["memory_step"], fields["contender"])] = fields
        elif "tunnel_try" in fields:
            other["tunnel_try"] = fields
        elif "case" in fields:
            answered = fields["requests"] + fields["errors"]
            fields["cpu_us"] = fields["cpu_ticks"] / ticks_per_second * 1e6 / answered if answered else 0.0
            key = (fields["case"].replace("_", " "), fields["contender"], fields["file"])
            runs.setdefault(key, []).append(fields)
            rounds.setdefault((key[0], fields["round"]), {})[(key[1], key[2])] = fields
    return runs, rounds, other


class Report:
    def __init__(self, runs, rounds, other):
        self.runs, self.rounds, self.other = runs, rounds, other
        self.has_baseline = (any(key[1] == "baseline" for key in runs)
                             or any(contender == "baseline" for _, contender in other["steps"]))
        self.targets = []   # (text, met, figure)
        self.table = []     # (case, before, after, tinyproxy, after/tinyproxy, after/before)
        self.summary = []   # (case, after/tinyproxy)

    def median(self, key, field):
        return statistics.median(run[field] for run in self.runs[key])

    def paired_ratio(self, case, a, b, field):
        ratios = []
        for (name, _), contenders in self.rounds.items():
            if name == case and a in contenders and b in contenders and contenders[b][field] > 0:
                ratios.append(contenders[a][field] / contenders[b][field])
        if not ratios:  # the yardstick answered nothing good in any round
            return float("nan"), float("nan"), float("nan")
        return statistics.median(ratios), min(ratios), max(ratios)

    @staticmethod
    def ratio_text(ratio, low, high):
        if ratio != ratio:
            return "- (no good answers from the yardstick)"
        return f"{ratio:.2f} (rounds {low:.2f} to {high:.2f})"

    def errors(self, key):
        total = sum(int(run["errors"]) for run in self.runs[key])
        if not total:
            return ""
        first = next(run["first_error"] for run in self.runs[key] if run["errors"])
        return f" [{total} errors, first {first}]"

    def describe(self, key):
        cpu = f" CPU {self.median(key, 'cpu_us'):.0f} us/req" if key[1] != "nginx" else ""
        return (f"{self.median(key, 'req_per_s'):.0f} req/s p50 {self.median(key, 'p50_ms'):.3f} ms "
                f"p99 {self.median(key, 'p99_ms'):.3f} ms{cpu}{self.errors(key)}")

    def brief(self, key, field="req_per_s"):
        if key not in self.runs:
            return "-"
        if field == "mb_per_s":
            return f"{self.median(key, field):,.0f} MB/s"
        return f"{self.median(key, field):,.0f} req/s, p50 {self.median(key, 'p50_ms'):.3f} ms"

    def target(self, text, met, figure):
        self.targets.append((text, met, figure))

    # --- speed cases -----------------------------------------------------------
    def speed_case(self, case, file, field="req_per_s", describe=None):
        describe = describe or self.describe
        ours, before, theirs = ((case, contender, file) for contender in ("tovix_proxy", "baseline", "tinyproxy"))
        if ours not in self.runs:
            return None
        ratio, low, high = self.paired_ratio(case, ours[1:], theirs[1:], field)
        print(f"{case}:")
        print(f"  after  (tovix_proxy): {describe(ours)}")
        if before in self.runs:
            print(f"  before (baseline):    {describe(before)}")
        print(f"  tinyproxy:            {describe(theirs)}")
        print(f"  after/tinyproxy {self.ratio_text(ratio, low, high)}")
        floor = (case, "floor", file)
        if floor in self.runs:
            print(f"  floor (floor_relay):  {describe(floor)}")
            floor_ratio, low, high = self.paired_ratio(case, floor[1:], theirs[1:], field)
            print(f"  floor/tinyproxy {self.ratio_text(floor_ratio, low, high)} (the most any relay of one request"
                  " per connection reaches here)")
            self.yardstick_ratios(case, file, "floor", field)
            ratio_to_floor = self.paired_ratio(case, ours[1:], floor[1:], field)[0]
            if ratio_to_floor == ratio_to_floor:
                self.target(f"{case}: at least 0.95x floor_relay", ratio_to_floor >= 0.95, f"{ratio_to_floor:.3f}x")
        versus_before = float("nan")
        if before in self.runs:
            versus_before, low, high = self.paired_ratio(case, ours[1:], before[1:], field)
            print(f"  after/before {self.ratio_text(versus_before, low, high)}")
        self.table.append((case, self.brief(before, field), self.brief(ours, field), self.brief(theirs, field),
                           f"{ratio:.2f}", "-" if versus_before != versus_before else f"{versus_before:.2f}"))
        self.summary.append((case, ratio))
        return ratio, versus_before

    def yardstick_ratios(self, case, file, yardstick, field):
        """A line for each proxy of the case: its figure over the yardstick's, round by round."""
        for contender in ("tovix_proxy", "baseline", "tinyproxy"):
            if (case, contender, file) in self.runs:
                ratio, low, high = self.paired_ratio(case, (contender, file), (yardstick, file), field)
                print(f"  {contender}/{yardstick} {self.ratio_text(ratio, low, high)}")

    def straight(self, case, file, what):
        """The nginx straight lines of a large case, and the target of 0.8x straight; its ratio or None."""
        key = (case, "nginx", file)
        if key not in self.runs:
            return None
        print(f"  nginx straight (no proxy): {self.median(key, 'mb_per_s'):.0f} MB/s first byte "
              f"{self.median(key, 'ttfb_p50_ms'):.2f} ms{self.errors(key)}")
        self.yardstick_ratios(case, file, "nginx", "mb_per_s")
        ratio = self.paired_ratio(case, ("tovix_proxy", file), ("nginx", file), "mb_per_s")[0]
        self.target(f"{what}: at least 0.8x straight from nginx", ratio >= 0.8, f"{ratio:.2f}x")
        return ratio

    def splice_floor(self, case, file, describe):
        """The lines of floor_relay moving the answer with splice, when it ran: the most a relay through a
        pipe reaches here, as a ratio to nginx straight, and each proxy's figure over it."""
        key = (case, "floor_splice", file)
        if key not in self.runs:
            return
        print(f"  floor (floor_relay, splice): {describe(key)}")
        ratio, low, high = self.paired_ratio(case, ("floor_splice", file), ("nginx", file), "mb_per_s")
        print(f"  floor_splice/nginx {self.ratio_text(ratio, low, high)} (the most a relay through a pipe reaches"
              " here)")
        self.yardstick_ratios(case, file, "floor_splice", "mb_per_s")

    def cpu_table(self):
        """Every contender's CPU time per request in every case (median of the rounds)."""
        contenders = ("baseline", "tovix_proxy", "tinyproxy", "floor", "floor_splice", "nginx")
        files = {}
        for case, contender, file in self.runs:
            files.setdefault(case, []).append((contender, file))
        if not files:
            return
        header = ("case", "before", "after", "tinyproxy", "floor_relay", "floor_relay splice", "nginx (origin)")
        rows = [header]
        for case, entries in files.items():
            for file in sorted({file for _, file in entries}):
                name = case if len({f for _, f in entries}) == 1 else f"{case} ({file})"
                cells = [name]
                for contender in contenders:
                    key = (case, contender, file)
                    cells.append("-" if key not in self.runs else f"{self.median(key, 'cpu_us'):,.0f}")
                rows.append(tuple(cells))
        widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
        print("cpu per request (us of user and system time of each process, median of the rounds; nginx: its"
              " worker, as the origin of the case):")
        for row in rows:
            print("  " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)))

    def relay_cases(self):
        goals = {"relay 1k c1": 2.0, "relay 1k c8": 2.0, "relay 100k c1": 4.0}
        for case, file in (("relay 1k c1", "1k.bin"), ("relay 1k c8", "1k.bin"), ("relay 100k c1", "100k.bin"),
                           ("relay 100k c8", "100k.bin")):
            figures = self.speed_case(case, file)
            if figures is None:
                continue
            ratio, versus_before = figures
            if case in goals:
                self.target(f"{case}: at least {goals[case]:.0f}x tinyproxy", ratio >= goals[case], f"{ratio:.2f}x")
            if case == "relay 1k c1":
                if self.has_baseline:
                    self.target("relay 1k c1: not below its figure before", versus_before >= 1.0,
                                f"after/before {versus_before:.2f}")
                self.added_latency()

    def added_latency(self):
        ours, direct = ("relay 1k c1", "tovix_proxy", "1k.bin"), ("relay 1k c1", "nginx", "1k.bin")
        added = self.median(ours, "p50_ms") - self.median(direct, "p50_ms")
        print(f"  nginx direct: {self.describe(direct)}; added latency through tovix_proxy: p50 +{added:.3f} ms")
        self.target("added latency 1k c1: p50 at most 0.15 ms above nginx direct", added <= 0.15, f"+{added:.3f} ms")

    def busy_case(self):
        case = "relay 1k c1 busy"
        describe = lambda key: f"{self.describe(key)}; held open: {self.held(key)}"
        if self.speed_case(case, "1k.bin", describe=describe) is None:
            return
        plain = ("relay 1k c1", "tovix_proxy", "1k.bin")
        if plain in self.runs:
            busy = self.median((case, "tovix_proxy", "1k.bin"), "p50_ms")
            delta = busy - self.median(plain, "p50_ms")
            print(f"  after: p50 {delta:+.3f} ms against the plain case")
            self.target("relay 1k c1 beside 200 idle connections and 8 stalled relays: p50 within 0.2 ms of "
                        "the plain case", abs(delta) <= 0.2, f"{delta:+.3f} ms")

    def held(self, key):
        idle = min(run["held_idle"] for run in self.runs[key])
        relays = min(run["held_relays"] for run in self.runs[key])
        return f"idle {idle:.0f} of 200, stalled relays {relays:.0f} of 8 (least of the rounds)"

    def index_case(self):
        case = "index hit"
        hit, relay = (case, "tovix_proxy", "index.txt"), (case, "tovix_proxy", "list.txt")
        if hit not in self.runs:
            return
        print(f"{case}:")
        ratios = {}
        for who, label in (("tovix_proxy", "after "), ("baseline", "before")):
            if (case, who, "index.txt") not in self.runs:
                continue
            ratio, low, high = self.paired_ratio(case, (who, "index.txt"), (who, "list.txt"), "req_per_s")
            ratios[who] = ratio
            answers = self.other["index"].get(who)
            logged = f"; logged {answers['downloads']} download(s), {answers['cache_hits']} cache hits" if answers else ""
            print(f"  {label} cache hit: {self.describe((case, who, 'index.txt'))}")
            print(f"  {label} relay of the same list: {self.describe((case, who, 'list.txt'))}")
            print(f"  {label} hit/relay {ratio:.2f} (rounds {low:.2f} to {high:.2f}){logged}")
        versus_before = "-"
        if "baseline" in ratios:
            ratio, low, high = self.paired_ratio(case, ("tovix_proxy", "index.txt"), ("baseline", "index.txt"),
                                                 "req_per_s")
            versus_before = f"{ratio:.2f}"
            print(f"  after/before (cache hits) {ratio:.2f} (rounds {low:.2f} to {high:.2f})")
        self.table.append((case + " (hit/relay)", f"{ratios['baseline']:.2f}x" if "baseline" in ratios else "-",
                           f"{ratios['tovix_proxy']:.2f}x", "-", "-", versus_before))
        self.summary.append((case, ratios["tovix_proxy"]))
        self.target("index cache hit: at least 2x relaying the same list", ratios["tovix_proxy"] >= 2.0,
                    f"{ratios['tovix_proxy']:.2f}x")

    def peak(self, contender, case):
        kb = self.other["memory"].get((contender, case))
        return "-" if kb is None else f"{kb / MIB:.1f} MiB"

    def big_case(self):
        case = "relay 1g"
        describe = lambda key: (f"{self.median(key, 'mb_per_s'):.0f} MB/s first byte "
                                f"{self.median(key, 'ttfb_p50_ms'):.2f} ms peak RSS {self.peak(key[1], 'relay_1g')} "
                                f"CPU {self.median(key, 'cpu_us') / 1e6:.2f} s/GiB{self.errors(key)}")
        figures = self.speed_case(case, "1g.bin", "mb_per_s", describe)
        if figures is None:
            return
        print("  (MB = 10^6 bytes; peak RSS is VmHWM of proxies started just before this case)")
        self.straight(case, "1g.bin", "1 GiB")
        self.splice_floor(case, "1g.bin", describe)
        ratio = figures[0]
        first_byte = self.median((case, "tovix_proxy", "1g.bin"), "ttfb_p50_ms")
        peak = self.other["memory"].get(("tovix_proxy", "relay_1g"), 0) / MIB
        self.target("1 GiB: at least 2x tinyproxy's MB/s", ratio >= 2.0, f"{ratio:.2f}x")
        self.target("1 GiB: first byte within 10 ms", first_byte <= 10.0, f"{first_byte:.2f} ms")
        self.target("1 GiB: peak resident memory at most 16 MiB", peak <= 16.0, f"{peak:.1f} MiB")

    def tunnel_case(self):
        case = "tunnel 100m"
        describe = lambda key: (f"{self.median(key, 'mb_per_s'):.0f} MB/s p50 {self.median(key, 'p50_ms'):.1f} ms "
                                f"per 100 MiB, peak RSS {self.peak(key[1], 'tunnel_100m')} "
                                f"CPU {self.median(key, 'cpu_us') / 1e3:.0f} ms/100 MiB{self.errors(key)}")
        figures = self.speed_case(case, "100m.bin", "mb_per_s", describe)
        if figures is None:
            return
        tried = self.other["tunnel_try"]
        if tried and (case, "baseline", "100m.bin") not in self.runs:
            outcome = "a good answer" if tried["errors"] == "0" else f"failed ({tried['first_error']})"
            print(f"  before (baseline): one try through it: {outcome}")
            row = self.table[-1]
            self.table[-1] = (row[0], "no tunnel" if tried["errors"] != "0" else "works") + row[2:]
        print("  (a GET of 100 MiB from nginx through a CONNECT tunnel, one client; peak RSS since the case began)")
        self.straight(case, "100m.bin", "tunnel 100 MiB")
        self.splice_floor(case, "100m.bin", describe)
        ratio = figures[0]
        peak = self.other["memory"].get(("tovix_proxy", "tunnel_100m"), 0) / MIB
        self.target("tunnel 100 MiB: at least 2x tinyproxy's MB/s", ratio >= 2.0, f"{ratio:.2f}x")
        self.target("tunnel 100 MiB: peak resident memory at most 16 MiB", peak <= 16.0, f"{peak:.1f} MiB")

    # --- memory case -------------------------------------------------------------
    def step(self, name, contender):
        return self.other["steps"].get((name, contender))

    def memory_case(self):
        contenders = [c for c in ("tovix_proxy", "baseline", "tinyproxy") if self.step("idle", c)]
        if not contenders:
            return
        print("memory (resident set of each proxy, started afresh for this case; peaks since each step began):")
        for contender in contenders:
            print(f"  {contender}: " + "; ".join(self.memory_figures(contender)))
        self.step_rows((("RSS idle", "idle", "rss_kb"),
                        ("RSS with 256 idle connections", "idle256", "rss_kb"),
                        ("peak RSS, 8 downloads of 1 GiB at once", "download8", "peak_kb"),
                        ("peak RSS, 256 POSTs of 64 MiB without a length", "post256", "peak_kb"),
                        ("RSS a minute after the last step", "minute_after", "rss_kb")))
        self.memory_targets()

    def step_rows(self, rows):
        """A table row for each (text, step, field): every proxy's figure of that step in MiB, or "-"."""
        for text, name, field in rows:
            cells = {}
            for contender in ("tovix_proxy", "baseline", "tinyproxy"):
                found = self.step(name, contender)
                cells[contender] = "-" if not found else f"{int(found[field]) / MIB:.1f} MiB"
            self.table.append((text, cells["baseline"], cells["tovix_proxy"], cells["tinyproxy"], "-", "-"))

    def memory_figures(self, contender):
        figures = []
        idle = self.step("idle", contender)
        figures.append(f"idle {int(idle['rss_kb']) / MIB:.1f} MiB")
        held = self.step("idle256", contender)
        if held:
            figures.append(f"256 idle connections {int(held['rss_kb']) / MIB:.1f} MiB "
                           f"({held['held_idle']:.0f} of 256 established)")
        for name, text in (("download8", "8 x 1 GiB at once"), ("post256", "256 POSTs of 64 MiB")):
            found = self.step(name, contender)
            if found:
                kinds = "" if found["errors_by_kind"] == "none" else f", failed: {found['errors_by_kind']}"
                figures.append(f"{text}: peak {int(found['peak_kb']) / MIB:.1f} MiB, "
                               f"{found['requests']:.0f} good in {found['seconds']:.1f} s{kinds}")
        after = self.step("minute_after", contender)
        if after:
            figures.append(f"{after['seconds_after']} s later {int(after['rss_kb']) / MIB:.1f} MiB")
        return figures

    def memory_targets(self):
        def kb(name, field):
            found = self.step(name, "tovix_proxy")
            return None if not found else int(found[field])
        idle, held, downloads = kb("idle", "rss_kb"), kb("idle256", "rss_kb"), kb("download8", "peak_kb")
        posts, after = kb("post256", "peak_kb"), kb("minute_after", "rss_kb")
        if posts is not None:
            above = "" if held is None else f", {(posts - held) / MIB:.1f} MiB above the 256 idle connections"
            self.target("256 POSTs of 64 MiB without a length: peak RSS within the 256 MiB held budget",
                        posts <= 256 * MIB, f"{posts / MIB:.1f} MiB{above}")
        if held is not None:
            self.target("RSS with 256 idle connections at most 32 MiB", held <= 32 * MIB, f"{held / MIB:.1f} MiB")
        if downloads is not None:
            self.target("RSS with 8 downloads of 1 GiB at once at most 64 MiB", downloads <= 64 * MIB,
                        f"{downloads / MIB:.1f} MiB")
        if after is not None and idle is not None:
            self.target("RSS a minute after within 1 MiB of idle", after <= idle + MIB,
                        f"{(after - idle) / MIB:+.2f} MiB ({after / MIB:.1f} against {idle / MIB:.1f})")

    # --- index-cap case --------------------------------------------------------------
    def index_cap_case(self):
        contenders = [c for c in ("tovix_proxy", "baseline") if self.step("index_idle", c)]
        if not contenders:
            return
        print("index-cap (a 160 MiB index.txt from nginx, past the 64 MiB cap of a list; proxies started afresh;"
              " peaks since each step began):")
        for contender in contenders:
            idle, one = self.step("index_idle", contender), self.step("index_past_cap", contender)
            idle8, eight = self.step("index_idle8", contender), self.step("index_past_cap8", contender)
            print(f"  {contender}: idle {int(idle['rss_kb']) / MIB:.1f} MiB; one list: peak "
                  f"{int(one['peak_kb']) / MIB:.1f} MiB ({one['requests']:.0f} answered as a get failure in "
                  f"{one['seconds']:.1f} s); idle again {int(idle8['rss_kb']) / MIB:.1f} MiB; eight at once: peak "
                  f"{int(eight['peak_kb']) / MIB:.1f} MiB ({eight['good']} of 8 answered)"
                  + self.at_cap_figures(contender))
        self.step_rows((("RSS idle, before an index list past the cap", "index_idle", "rss_kb"),
                        ("peak RSS, an index list of 160 MiB", "index_past_cap", "peak_kb"),
                        ("peak RSS, 8 index lists of 160 MiB at once", "index_past_cap8", "peak_kb"),
                        ("RSS idle, before an index list of 63 MiB", "index_idle_at_cap", "rss_kb"),
                        ("peak RSS, an index list of 63 MiB (kept)", "index_at_cap", "peak_kb")))
        idle = int(self.step("index_idle", "tovix_proxy")["rss_kb"]) if self.step("index_idle", "tovix_proxy") else None
        one, eight = self.step("index_past_cap", "tovix_proxy"), self.step("index_past_cap8", "tovix_proxy")
        if one:
            peak = int(one["peak_kb"])
            self.target("an index list of 160 MiB: peak RSS at most 96 MiB", peak <= 96 * MIB, f"{peak / MIB:.1f} MiB")
        idle_at_cap, at_cap = self.step("index_idle_at_cap", "tovix_proxy"), self.step("index_at_cap", "tovix_proxy")
        if idle_at_cap and at_cap:
            above = int(at_cap["peak_kb"]) - int(idle_at_cap["rss_kb"])
            self.target("an index list of 63 MiB: peak RSS at most 72 MiB above idle (the cap and 8 MiB)",
                        above <= 72 * MIB, f"{above / MIB:.1f} MiB above idle")
        if eight and idle is not None:
            peak = int(eight["peak_kb"])
            self.target("8 index lists of 160 MiB at once: peak RSS within 256 MiB of idle",
                        peak <= 256 * MIB + idle, f"{peak / MIB:.1f} MiB, {(peak - idle) / MIB:.1f} MiB above idle")

    def at_cap_figures(self, contender):
        idle, found = self.step("index_idle_at_cap", contender), self.step("index_at_cap", contender)
        if not idle or not found:
            return ""
        answered = "downloaded and served" if found["errors"] == 0 else f"failed ({found['first_error']})"
        return (f"; idle {int(idle['rss_kb']) / MIB:.1f} MiB, then a list of 63 MiB: peak "
                f"{int(found['peak_kb']) / MIB:.1f} MiB, {(int(found['peak_kb']) - int(idle['rss_kb'])) / MIB:.1f} MiB "
                f"above idle ({answered})")

    # --- output --------------------------------------------------------------------
    def print_table(self):
        header = ("case", "before", "after", "tinyproxy", "after/tinyproxy", "after/before")
        rows = [header] + self.table
        widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
        print("table (before = baseline, after = tovix_proxy):" if self.has_baseline else "table:")
        for row in rows:
            print("  " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)))

    def print_targets(self):
        print("targets:")
        for text, met, figure in self.targets:
            print(f"  {'met    ' if met else 'MISSED '} {text} ({figure})")
        print(f"targets met: {sum(met for _, met, _ in self.targets)} of {len(self.targets)}")
        for case, ratio in self.summary[1:] + self.summary[:1]:
            print(f"{case} ratio: {ratio:.2f}")


def main():
    runs, rounds, other = parse(sys.argv[1], int(sys.argv[2]))
    report = Report(runs, rounds, other)
    report.relay_cases()
    report.busy_case()
    report.index_case()
    report.big_case()
    report.tunnel_case()
    report.index_cap_case()
    report.memory_case()
    report.print_table()
    report.cpu_table()
    report.print_targets()


main()
