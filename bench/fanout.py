#!/usr/bin/python3
'''Fan-out benchmark: from a UPower property change to the moment the last of N clients has
the agent's DidUpdateDevices push, beside a baseline that sends the same payload to the same N
clients (fanout_clients: one process, N session-bus connections, each a client of the agent).

    /usr/bin/python3 bench/fanout.py BUILD_DIR [--clients 1,10,100,500] [--rounds 20]

Three baselines (fanout_baseline): "signal" sends the payload as ONE signal that the bus daemon
delivers to the N clients; "calls" sends one DidUpdateDevices call to each client, all in one
go from one payload, and awaits the replies: the least the agent's D-Bus contract allows,
without the agent around it; "floor" makes those calls after a durable replacement of a file of
the preference file's size in its folder, made as the agent makes it (fanout_baseline.cpp): the
least a report that changes the file can cost, whose CPU per round is measured as the agent's.
--baseline signal (or calls, floor; both: signal and calls) runs only those. The agent and the
baselines take turns round by round, so that all see the same machine, and each round measures
one of them alone: in the agent's rounds the baseline sends nothing; in a baseline's round the
agent is stopped (SIGSTOP) until the clients have the baseline's message, then continued, and
its push of that change is awaited before the next round.

Each round: t0 (CLOCK_MONOTONIC) just before the mock UPower's Percentage of one device is
set; latency = last arrival - t0. CPU time and voluntary context switches (every thread) of the
agent are per report (each of its rounds makes one): the median CPU time of its rounds and the
mean of the switches. Memory (VmRSS, RssAnon) is read from /proc with the N clients connected.

On a virtual machine the host's own load moves whole runs (the guest counts the time the host
takes from it as the agent's): --repeat K makes K runs, each with an agent of its own, and gives
the median of their CPU medians with the lowest and the highest.

The same run measures, once per round between rounds, one durable write of a file of the
preference file's size in its folder, done the way the agent replaces the file (a temporary
file written and fsynced, renamed over the old one, the folder fsynced): the least a report
that changes the file can cost beside its pushes. The limit column is
1.25 x (calls baseline + that durable write), medians; the target holds at N = 1.
'''
import argparse
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchworld as bw  # noqa: E402


BASELINES = {'all': ['signal', 'calls', 'floor'], 'both': ['signal', 'calls'], 'signal': ['signal'],
             'calls': ['calls'], 'floor': ['floor']}


def levels():
    '''Battery levels for the rounds: above the low-battery threshold, never the initial one,
    each different from the one before.'''
    level = 30
    while True:
        yield level
        level = 30 if level >= 89 else level + 1


def durable_write_ms(folder, size):
    '''Time of one durable replacement of a file of size bytes in folder, in ms: write a
    temporary file, fsync it, rename it over the probe, fsync the folder.'''
    target = os.path.join(folder, '.fanout-durable-probe')
    temporary = target + '.new'
    t0 = time.monotonic_ns()
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, b'x' * size)
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temporary, target)
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)
    return (time.monotonic_ns() - t0) / 1e6


def run_hook(command, pid):
    if command:
        subprocess.run(command.format(pid=pid), shell=True, check=True)


def wait_for_file(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError(f'{path}: not written by the agent')
        time.sleep(0.05)


def measure(n, args):
    kinds = BASELINES[args.baseline]
    with bw.temp_dir(f'ampora-fanout-{n}-', args.root) as tmp, \
            bw.BenchWorld(tmp, devices=args.devices, agent_prefix=args.agent_prefix) as world:
        clients = world.clients(n, timeout=args.timeout * 4 + 0.2 * n, slow=args.slow_clients)
        if len(clients.devices) != args.devices:
            raise RuntimeError(f'the agent listed {len(clients.devices)} devices, not {args.devices}')
        baseline = world.baseline(clients)
        pid = world.agent.pid
        time.sleep(args.gap)
        run_hook(args.before_rounds, pid)
        prefs = world.preferences_file()
        wait_for_file(prefs)
        prefs_dir, prefs_size = os.path.dirname(prefs), max(os.path.getsize(prefs), 1)
        baseline.send(f'write {prefs_dir} {prefs_size}')
        load0 = bw.loadavg()
        # CPU and switches over the agent's own rounds, and the floor's over its rounds, each
        # until the next round begins: a stopped agent's threads each count a voluntary switch.
        opened = None

        def close_round():
            nonlocal opened
            if opened:
                who, of, cpu, switches = opened
                figures[who + '_cpu_ms'].append((bw.proc_run_ns(of) - cpu) / 1e6)
                figures[who + '_switches'].append(bw.proc_status(of)['voluntary_ctxt_switches'] - switches)
                opened = None

        def open_round(who, of):
            nonlocal opened
            opened = (who, of, bw.proc_run_ns(of), bw.proc_status(of)['voluntary_ctxt_switches'])

        figures = {k: [] for k in ('agent', 'agent_first', 'durable', 'agent_cpu_ms', 'agent_switches', 'floor_cpu_ms',
                                   'floor_switches', *kinds, *(k + '_first' for k in kinds))}
        it = levels()

        def arrival(path, level, t0, deadline):
            while True:
                line = clients.next_line(deadline - time.monotonic()).split()
                if line[0] == path and int(line[1]) == level:
                    return [(int(x) - t0) / 1e6 for x in line[2:4]]

        turns = ['agent', *kinds]
        for r in range(args.rounds * len(turns)):
            kind = turns[r % len(turns)]
            level = next(it)
            baseline.send('off' if kind == 'agent' else kind)
            time.sleep(args.gap / 2)  # the previous round's replies and file writes are done
            figures['durable'].append(durable_write_ms(prefs_dir, prefs_size))
            time.sleep(args.gap / 2)
            close_round()
            if kind == 'agent':
                open_round('agent', pid)
            else:
                if kind == 'floor':
                    open_round('floor', baseline.proc.pid)
                os.kill(pid, signal.SIGSTOP)
            try:
                t0 = time.monotonic_ns()
                world.set_level(0, level)
                deadline = time.monotonic() + args.timeout
                if kind != 'agent':
                    first, last = arrival('baseline', level, t0, deadline)
                    figures[kind].append(last)
                    figures[kind + '_first'].append(first)
            finally:
                if kind != 'agent':
                    os.kill(pid, signal.SIGCONT)
            first, last = arrival('push', level, t0, deadline)
            if kind == 'agent':
                figures['agent'].append(last)
                figures['agent_first'].append(first)
        rounds = args.rounds * len(turns)
        time.sleep(args.gap)
        close_round()
        status = bw.proc_status(pid)
        run_hook(args.after_rounds, pid)
        totals = clients.stop()
        baseline.stop()
        push_errors = world.log().count('error updating devices')
    return dict(clients=n, rounds=rounds, devices=args.devices, baselines=kinds, ms=figures, rss_kb=status['VmRSS'],
                rss_anon_kb=status['RssAnon'], threads=status['Threads'], client_totals=totals,
                agent_push_errors=push_errors, loadavg_before=load0, loadavg_after=bw.loadavg())


def merged(runs):
    '''The runs of one client count as one result: rounds pooled, CPU per report also per run,
    and the means per report over all the agent's rounds.'''
    out = dict(runs[-1])
    out['ms'] = {k: [v for r in runs for v in r['ms'][k]] for k in runs[0]['ms']}
    out['rounds'] = sum(r['rounds'] for r in runs)
    out['loadavg_before'] = runs[0]['loadavg_before']
    out['agent_push_errors'] = sum(r['agent_push_errors'] for r in runs)
    out['run_cpu_ms'] = [bw.median(r['ms']['agent_cpu_ms']) for r in runs]
    if out['ms']['floor_cpu_ms']:
        out['run_floor_cpu_ms'] = [bw.median(r['ms']['floor_cpu_ms']) for r in runs]
        out['floor_voluntary_switches_per_round'] = (sum(out['ms']['floor_switches']) /
                                                     len(out['ms']['floor_switches']))
    out['agent_cpu_ms_per_round'] = sum(out['ms']['agent_cpu_ms']) / len(out['ms']['agent_cpu_ms'])
    out['agent_voluntary_switches_per_round'] = sum(out['ms']['agent_switches']) / len(out['ms']['agent_switches'])
    return out


def cpu_cell(r, key='run_cpu_ms'):
    '''Median CPU per report; with several runs, the median of their medians (lowest-highest).'''
    runs = r[key]
    if len(runs) == 1:
        return f'{runs[0]:.2f}'
    return f'{bw.median(runs):.2f} ({min(runs):.2f}-{max(runs):.2f})'


def table(results):
    kinds = results[0]['baselines']
    head = ['N', 'agent ms med / p90', 'agent first']
    for k in kinds:
        head += [f'{k} ms med / p90', f'ratio to {k}']
    head += ['durable write ms med / p90']
    if 'calls' in kinds:
        head += ['limit 1.25 x (calls + durable write)', 'met']
    head += ['agent CPU ms/report', 'vol. switches/report']
    if 'floor' in kinds:
        head += ['floor CPU ms/round', 'floor switches/round', 'agent CPU / floor']
    head += ['RSS / anon MiB', 'threads', 'load']
    rows = [head]
    for r in results:
        ms = r['ms']
        a = bw.median(ms['agent'])
        row = [str(r['clients']), f"{a:.1f} / {bw.p90(ms['agent']):.1f}", f"{bw.median(ms['agent_first']):.1f}"]
        for k in kinds:
            b = bw.median(ms[k])
            row += [f'{b:.1f} / {bw.p90(ms[k]):.1f}', f'{a / b:.2f}']
        f = bw.median(ms['durable'])
        row += [f"{f:.2f} / {bw.p90(ms['durable']):.2f}"]
        if 'calls' in kinds:
            limit = 1.25 * (bw.median(ms['calls']) + f)
            row += [f'{limit:.1f}', 'yes' if a <= limit else 'no']
        row += [cpu_cell(r), f"{r['agent_voluntary_switches_per_round']:.1f}"]
        if 'floor' in kinds:
            row += [cpu_cell(r, 'run_floor_cpu_ms'), f"{r['floor_voluntary_switches_per_round']:.1f}",
                    f"{bw.median(r['run_cpu_ms']) / bw.median(r['run_floor_cpu_ms']):.2f}"]
        row += [f"{r['rss_kb'] / 1024:.1f} / {r['rss_anon_kb'] / 1024:.1f}", str(r['threads']),
                f"{r['loadavg_before']}-{r['loadavg_after']}"]
        rows.append(row)
    widths = [max(len(row[i]) for row in rows) for i in range(len(head))]
    lines = ['| ' + ' | '.join(c.ljust(w) for c, w in zip(row, widths)) + ' |' for row in rows]
    lines.insert(1, '|' + '|'.join('-' * (w + 2) for w in widths) + '|')
    return '\n'.join(lines)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('build', help='build directory (with the agent bundle and bench/fanout_* programs)')
    p.add_argument('--clients', default='1,10,100,500', help='comma-separated client counts')
    p.add_argument('--rounds', type=int, default=20, help='rounds per party (the agent and each baseline)')
    p.add_argument('--baseline', choices=tuple(BASELINES), default='all',
                   help='all: signal, calls and floor; both: signal and calls')
    p.add_argument('--devices', type=int, default=4, help='UPower devices (the payload size)')
    p.add_argument('--gap', type=float, default=0.3, help='seconds between rounds')
    p.add_argument('--timeout', type=float, default=30.0, help='seconds a round may take')
    p.add_argument('--root', help='folder for the buses and the home folder (default: the temporary folder); '
                   'the preferences file is written there, with fsync')
    p.add_argument('--agent-prefix', default='', help='command the agent runs under (a profiler)')
    p.add_argument('--before-rounds', default='', help='shell command run before the rounds; {pid} = agent')
    p.add_argument('--after-rounds', default='', help='shell command run after the rounds; {pid} = agent')
    p.add_argument('--repeat', type=int, default=1,
                   help='runs per client count, each with an agent of its own: the rounds are pooled, and the '
                   "agent's CPU per report is given as the median of the runs' medians, with the lowest and highest")
    p.add_argument('--slow-clients', action='store_true',
                   help='Python clients, one process each (slow_clients.py), answering as slowly as such clients '
                        'do; the signal baseline does not reach them (use --baseline calls)')
    p.add_argument('--json', help='write every figure to this file')
    args = p.parse_args()
    if not 1 <= args.rounds <= 1000:
        p.error('--rounds: 1 to 1000')
    if not 1 <= args.repeat <= 20:
        p.error('--repeat: 1 to 20')
    counts = [int(x) for x in args.clients.split(',')]
    if any(not 1 <= c <= 2000 for c in counts):
        p.error('--clients: 1 to 2000 each')
    bw.use_build(args.build)

    results = []
    for n in counts:
        runs = []
        for _ in range(args.repeat):
            runs.append(measure(n, args))
        results.append(merged(runs))
        print(f'N={n}: done', file=sys.stderr)
    print(f'nproc {os.cpu_count()}, {args.devices} devices, {args.rounds} rounds per party and N'
          f'{f" in each of {args.repeat} runs" if args.repeat > 1 else ""}, '
          f'latencies in ms from the UPower change to the last client')
    print(table(results))
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(results, f, indent=1)


if __name__ == '__main__':
    main()
