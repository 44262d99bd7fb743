'''Stands in for the main application writing its own key in the shared preferences file, the
way the shared-file contract asks: an exclusive flock on <file>.lock around read, change, write
of a temporary file in the same folder, fsync and rename.

    main_app_writer.py PLIST COUNT OUT

Writes mainAppCounter = 0 ... COUNT-1. Before each write it checks that the file still holds
the value of its previous write, and records in OUT, one JSON line per write, the counter it
found and the agent's entry levels it found.'''
import fcntl
import json
import os
import plistlib
import sys
import tempfile
import time

plist, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lock_path = plist + '.lock'

with open(out, 'w', buffering=1) as log:
    for i in range(count):
        with open(lock_path, 'a+') as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                with open(plist, 'rb') as f:
                    data = plistlib.load(f)
            except FileNotFoundError:
                data = {}
            found = data.get('mainAppCounter')
            levels = {e.get('deviceIdentifier'): e.get('lastRecordedBatteryPercentageLevel')
                      for e in data.get('devicePreferenceEntries', []) if isinstance(e, dict)}
            data['mainAppCounter'] = i
            fd, tmp = tempfile.mkstemp(dir=os.path.dirname(plist), prefix='.main-app-')
            with os.fdopen(fd, 'wb') as f:
                plistlib.dump(data, f)
                f.flush()
                os.fsync(f.fileno())
            os.rename(tmp, plist)
            # Hold the lock a moment, as a slower writer would: the agent's updates wait for it.
            time.sleep(0.001)
        log.write(json.dumps({'i': i, 'found': found, 'levels': levels}) + '\n')
        time.sleep(0.004)
