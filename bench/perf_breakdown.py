#!/usr/bin/python3
'''Splits a perf recording of the agent by thread, then by the stages of the device-report road
(a sample counts for a stage when the stage's function is anywhere on its stack).

    /usr/bin/python3 bench/perf_breakdown.py perf.data
'''
import collections
import re
import subprocess
import sys

# (stage, patterns that must all be on the stack)
STAGES = [
    ('device report, whole', [r'deviceObserverDidUpdateDevices']),
    ('  preference entries: lock, read, merge, write', [r'modifyDevicePreferenceEntries']),
    ('    file write (temporary file, fsync, rename, folder fsync)', [r'DurableReplacement::replace']),
    ('    fsync alone', [r'\bfsync|do_fsync']),
    ('  property list parse (all reads)', [r'parsePropertyList']),
    ('  global switch read', [r'PreferencesCenter::notificationsEnabled']),
    ('  payload copies (one list per client)', [r'ConcreteDevice::ConcreteDevice']),
    ('  hand-off of the pushes to the bus queue', [r'Outbox::post']),
    ('push job on the bus queue (one per report)', [r'BusConnection::async']),
    ('  Outbox::send', [r'BusConnection::async', r'Outbox::send']),
    ('  sendDidUpdateDevices', [r'BusConnection::async', r'ClientConnection::sendDidUpdateDevices']),
    ('    device list to wire structs', [r'BusConnection::async', r'service::toWire']),
    ('    message build and serialisation',
     [r'BusConnection::async', r'createMethodCall|Message::operator<<|openStruct|openContainer']),
    ('    send (sd_bus_call_async, sendmsg)', [r'BusConnection::async', r'sd_bus_call_async']),
    ('  process() and arm() after the job', [r'BusConnection::async', r'BusConnection::process$']),
    ('bus socket readable: incoming messages', [r'reactive_wait_op<ampora::bus::BusConnection::arm']),
    ('  push replies', [r'sdbus_async_reply_handler']),
    ('arm() itself (poll data, fd and timer re-armed)', [r'BusConnection::arm$']),
    ('UPower signal and provider report', [r'onPropertiesChanged|Watcher::report']),
    ('log lines', [r'spdlog|helperLog']),
    ('malloc and free', [r'\bmalloc|_int_free|\bcfree|_int_malloc|operator new|operator delete']),
    ('kernel: context switches', [r'finish_task_switch']),
]


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else 'perf.data'
    text = subprocess.run(['perf', 'script', '-i', data, '-F', 'comm,tid,ip,sym'], capture_output=True, text=True,
                          check=True).stdout
    samples = [s for s in text.split('\n\n') if s.strip()]
    threads = collections.Counter()
    hits = collections.defaultdict(collections.Counter)
    for sample in samples:
        lines = [line.strip() for line in sample.strip().split('\n')]
        thread = lines[0].rsplit(None, 1)[0].strip()
        threads[thread] += 1
        stack = '\n'.join(line.split(None, 1)[-1] for line in lines[1:])
        for name, patterns in STAGES:
            if all(re.search(p, stack, re.M) for p in patterns):
                hits[thread][name] += 1
    total = len(samples)
    print(f'{total} samples; percentages of all samples')
    for thread, n in threads.most_common():
        print(f'{100 * n / total:5.1f}%  thread "{thread}"')
        for name, _ in STAGES:
            if hits[thread][name]:
                print(f'{100 * hits[thread][name] / total:9.1f}%  {name}')


if __name__ == '__main__':
    main()
