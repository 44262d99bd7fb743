#!/usr/bin/python3
'''The agent's memory with D devices and C clients, then what it costs while nothing happens.

    /usr/bin/python3 bench/footprint.py BUILD_DIR [--devices 10] [--clients 10] [--idle 60] [--reports 0]

Memory: VmRSS and RssAnon from /proc/<pid>/status, the proportional share (Pss, from
/proc/<pid>/smaps_rollup: a page shared with other processes counts in part) and the private
memory (Private_Clean + Private_Dirty: pages no other process maps), once the clients are
connected and a few device changes have been pushed to them. Idle: utime+stime (/proc/<pid>/stat) and context
switches (/proc/<pid>/task/*/status, every thread) over --idle seconds with no device change
and no request. Growth: --reports device changes, each reported and pushed to every client
(and its preference entry written) before the next, with VmRSS and RssAnon every 1,000.
'''
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchworld as bw  # noqa: E402


def reports(world, clients, count):
    '''Drives count reports, one at a time; (reports done, VmRSS, RssAnon) every 1,000.'''
    samples = []
    level = 30
    for done in range(1, count + 1):
        level = 30 if level >= 89 else level + 1
        world.set_level(0, level)
        deadline = time.monotonic() + 30
        while clients.next_line(deadline - time.monotonic()).split()[:2] != ['push', str(level)]:
            pass
        if done % 1000 == 0 or done == count:
            status = bw.proc_status(world.agent.pid)
            samples.append((done, status['VmRSS'], status['RssAnon']))
    return samples


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('build')
    p.add_argument('--devices', type=int, default=10)
    p.add_argument('--clients', type=int, default=10)
    p.add_argument('--idle', type=float, default=60.0, help='seconds of idleness measured')
    p.add_argument('--reports', type=int, default=0, help='device changes reported after the idle time')
    p.add_argument('--json')
    args = p.parse_args()
    if not 0 < args.idle <= 3600:
        p.error('--idle: at most an hour')
    bw.use_build(args.build)

    with bw.temp_dir('ampora-footprint-') as tmp, bw.BenchWorld(tmp, devices=args.devices) as world:
        pid = world.agent.pid
        clients = world.clients(args.clients)
        for level in (40, 41, 42):  # pushes reach every client, so its proxies exist
            world.set_level(0, level)
            deadline = time.monotonic() + 30
            while clients.next_line(deadline - time.monotonic()).split()[:2] != ['push', str(level)]:
                pass
        time.sleep(2)
        memory = bw.proc_status(pid)
        shares = bw.proc_pss(pid)
        by_mapping = bw.proc_private_by_mapping(pid)

        log_before = len(world.log().splitlines())
        cpu0, run0, status0 = bw.proc_cpu_seconds(pid), bw.proc_run_ns(pid), bw.proc_status(pid)
        time.sleep(args.idle)
        cpu1, run1, status1 = bw.proc_cpu_seconds(pid), bw.proc_run_ns(pid), bw.proc_status(pid)
        log_lines = len(world.log().splitlines()) - log_before
        growth = reports(world, clients, args.reports)
        clients.stop()

    result = dict(
        nproc=os.cpu_count(), devices=args.devices, clients=args.clients,
        pss_kb=shares['Pss'], private_kb=shares['Private_Clean'] + shares['Private_Dirty'],
        private_clean_kb=shares['Private_Clean'], private_dirty_kb=shares['Private_Dirty'], pss_anon_kb=shares['Pss_Anon'], pss_file_kb=shares['Pss_File'],
        rss_kb=memory['VmRSS'], rss_anon_kb=memory['RssAnon'], rss_file_kb=memory['RssFile'],
        hwm_kb=memory['VmHWM'], threads=memory['Threads'], idle_seconds=args.idle,
        idle_cpu_ms=round((cpu1 - cpu0) * 1000, 1), idle_run_us=round((run1 - run0) / 1000, 1),
        idle_voluntary_switches=status1['voluntary_ctxt_switches'] - status0['voluntary_ctxt_switches'],
        idle_involuntary_switches=status1['nonvoluntary_ctxt_switches'] - status0['nonvoluntary_ctxt_switches'],
        idle_log_lines=log_lines, growth=growth, private_by_mapping=by_mapping)
    print(f"nproc {result['nproc']}, {args.devices} devices, {args.clients} clients")
    print(f"shares: Pss {shares['Pss']} kB (anonymous {shares['Pss_Anon']} kB, files {shares['Pss_File']} kB); "
          f"private {result['private_kb']} kB (clean {shares['Private_Clean']} kB, dirty {shares['Private_Dirty']} kB)")
    print('private pages: ' + ', '.join(f'{name} {kb}' for kb, name in by_mapping) + ' (kB)')
    print(f"memory: VmRSS {memory['VmRSS']} kB, RssAnon {memory['RssAnon']} kB, RssFile {memory['RssFile']} kB, "
          f"VmHWM {memory['VmHWM']} kB, {memory['Threads']} threads")
    print(f"idle {args.idle:g} s: utime+stime {result['idle_cpu_ms']} ms (clock tick {1000 / os.sysconf('SC_CLK_TCK'):g} ms), "
          f"time on CPU of all threads {result['idle_run_us']} us (schedstat), "
          f"{result['idle_voluntary_switches']} voluntary and {result['idle_involuntary_switches']} involuntary "
          f"context switches, {log_lines} log lines")
    for done, rss, anon in growth:
        print(f'after {done} reports: VmRSS {rss} kB, RssAnon {anon} kB')
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(result, f, indent=1)


if __name__ == '__main__':
    main()
