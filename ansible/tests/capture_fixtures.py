#!/usr/bin/env python3
"""Captures the tool outputs the collection's unit tests parse, from tolvanex-sim.

    ansible/tests/capture_fixtures.py build/tolvanex-sim

Runs each case below on a copy of the example boards and writes, under
tests/unit/fixtures/ of the collection, NAME.stdout and NAME.stderr (the
console streams as the tool wrote them), NAME.status (the exit status) and
NAME.log (the error log). An update prints one progress line per 16 bytes;
each line of progress is cut to its first and last 20 carriage-return pieces,
so that the files stay small and still hold what folding has to deal with.
Run it again after a deliberate change to what the tool prints.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.path.join(REPO, 'examples')
OUT = os.path.join(HERE, '..', 'ansible_collections', 'tolvanex', 'firmware', 'tests', 'unit', 'fixtures')
KEEP_PIECES = 20


def board(scratch, source, name, edit=None):
    with open(os.path.join(EXAMPLES, 'boards', source)) as stream:
        data = json.load(stream)
    if edit:
        edit(data)
    with open(os.path.join(scratch, name), 'w') as stream:
        json.dump(data, stream)
    return name


def in_transfer_mode(data):
    data['bmc']['ipmb'][0]['deviceId']['transferMode'] = True


def without_flash_file(data):
    data['bmc']['firmware'].pop('flashFile', None)


CASES = [
    # name, board (source, edit), tolvanex arguments
    ('bmc_inventory', ('bmc-with-firmware.json', without_flash_file), ['-ni', '-i', '-address=20']),
    ('hsc_inventory', ('bmc-with-bridged-hscs.json', None), ['-ni', '-i', '-address=C0']),
    ('hsc_transfer_mode', ('bmc-with-bridged-hscs.json', in_transfer_mode), ['-ni', '-i', '-address=C0']),
    ('hsc_absent', ('bmc-with-bridged-hscs.json', None), ['-ni', '-i', '-address=C4']),
    ('direct_hsc_inventory', ('direct-hscs.json', None), ['-ni', '-dirhsc', '-i', '-address=C2']),
    ('no_bmc', ('no-interfaces.json', None), ['-ni', '-i']),
    ('mini_bmc_inventory', ('mini-bmc-on-smbus.json', None), ['-ni', '-i']),
    ('poller_inventory', ('bmc-with-poller.json', None), ['-moxi', '-ni', '-i']),
    ('poller_missing', ('bmc-on-kcs.json', None), ['-moxi', '-ni', '-i']),
    ('poller_image', ('bmc-with-poller.json', None), ['-moxi', '-ni', '-i', 'moxi_fw.hex']),
    ('image_inventory', ('bmc-with-firmware.json', without_flash_file), ['-ni', '-i', 'bmc-update.hex']),
    ('image_blocks', ('bmc-with-firmware.json', without_flash_file), ['-ni', '-devinfo=DUMP', 'bmc-update.hex']),
    ('hsc_image_blocks', ('bmc-with-bridged-hscs.json', None), ['-ni', '-devinfo=DUMP', 'hsc-firmware.hex']),
    ('update_success', ('bmc-with-firmware.json', without_flash_file),
     ['-ni', '-upload', '-boot', '-primary', 'bmc-update.hex']),
    ('update_drops_writes', ('bmc-flash-drops-writes.json', None),
     ['-ni', '-upload', '-boot', '-primary', 'bmc-update.hex']),
]


def trim_progress(data):
    lines = []
    for line in data.split(b'\n'):
        pieces = line.split(b'\r')
        if len(pieces) > 3 * KEEP_PIECES:
            pieces = pieces[:KEEP_PIECES] + pieces[-KEEP_PIECES:]
        lines.append(b'\r'.join(pieces))
    return b'\n'.join(lines)


def capture(sim, scratch, name, source, edit, args):
    board_file = board(scratch, source, name + '.json', edit)
    log = os.path.join(scratch, name + '.log')
    dump = os.path.join(scratch, name + '.dump')
    args = [arg.replace('DUMP', dump) for arg in args]
    run = subprocess.run([sim, '--board', board_file, '--'] + args + ['-errlog=' + log], cwd=scratch,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    outputs = {'stdout': run.stdout, 'stderr': trim_progress(run.stderr), 'status': b'%d\n' % run.returncode}
    for suffix, path in (('log', log), ('dump', dump)):
        if os.path.exists(path):
            with open(path, 'rb') as stream:
                outputs[suffix] = stream.read()
    for suffix, data in outputs.items():
        with open(os.path.join(OUT, '%s.%s' % (name, suffix)), 'wb') as stream:
            stream.write(data)
    print('%-22s status %d' % (name, run.returncode))


def main():
    sim = os.path.abspath(sys.argv[1])
    os.makedirs(OUT, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix='tolvanex-fixtures-')
    try:
        for entry in os.listdir(os.path.join(EXAMPLES, 'boards')):
            if entry.endswith('.hex') and not entry.endswith('-flash.hex'):
                shutil.copy(os.path.join(EXAMPLES, 'boards', entry), scratch)
        for entry in os.listdir(EXAMPLES):
            if entry.endswith('.hex'):
                shutil.copy(os.path.join(EXAMPLES, entry), scratch)
        for name, (source, edit), args in CASES:
            capture(sim, scratch, name, source, edit, args)
    finally:
        shutil.rmtree(scratch)


if __name__ == '__main__':
    main()
