#!/usr/bin/env python3
"""A fleet of virtual boards on one machine, for the rollout playbook.

Each host is a folder with its own copy of a board file, the firmware the
board starts from and, once a run has written it, its flash file; the hosts
are reached with the local connection and run tolvanex-sim on their board.

    ansible/tests/integration/fleet.py DIR build/tolvanex-sim [KIND ...]

writes DIR/hosts.ini and one folder per host (six good boards by default;
KIND is one of good, drops, absent, keyed, stale).
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
COLLECTIONS = os.path.join(REPO, 'ansible')
EXAMPLES = os.path.join(REPO, 'examples')
BOARDS = os.path.join(EXAMPLES, 'boards')
UPDATE_IMAGE = os.path.join(EXAMPLES, 'bmc-update.hex')
INSTALLED_IMAGE = os.path.join(BOARDS, 'bmc-firmware.hex')
IMAGE_VERSIONS = dict(boot_block='2.11', op_code='3.21', pia='5.06')
INSTALLED_VERSIONS = dict(boot_block='2.10', op_code='3.20', pia='5.05')
FLASH = 'flash.hex'
TRANSFER_KEY = 'K3Y!9'

_VERSION_LINE = re.compile(r'^(Boot Block|Op Code|PIA)\s+(\S+)$', re.M)
_AREAS = {'Boot Block': 'boot_block', 'Op Code': 'op_code', 'PIA': 'pia'}
_RECAP = re.compile(r'^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)', re.M)


def _with_flash_file(data):
    data['bmc']['firmware']['flashFile'] = FLASH


def _keyed(data):
    _with_flash_file(data)
    data['bmc']['firmware']['transferKey'] = TRANSFER_KEY


def _stale_versions(data):
    # The BMC reports its configured versions, not those of its flash.
    _with_flash_file(data)
    data['bmc']['firmware']['versionsFromFlash'] = False


# kind: (example board, change)
BOARD_KINDS = {
    'good': ('bmc-with-firmware.json', _with_flash_file),
    'drops': ('bmc-flash-drops-writes.json', _with_flash_file),
    'absent': ('no-interfaces.json', None),
    'keyed': ('bmc-with-firmware.json', _keyed),
    'stale': ('bmc-with-firmware.json', _stale_versions),
}


def sha256(path):
    with open(path, 'rb') as stream:
        return hashlib.sha256(stream.read()).hexdigest()


def ansible_program(name):
    found = shutil.which(name)
    if not found:
        raise RuntimeError('%s is not installed (scripts/setup.sh installs ansible-core)' % name)
    return found


def ansible_python():
    """The interpreter Ansible itself runs with, for the local hosts' modules."""
    with open(ansible_program('ansible-playbook')) as stream:
        return stream.readline()[2:].strip().split()[0]


class Run:
    """A finished ansible-playbook run and the rollout report it left."""

    def __init__(self, done, report_root):
        self.rc = done.returncode
        self.output = done.stdout
        self.report_root = report_root

    def recap(self):
        """Per host: ok, changed, unreachable, failed counts of the play recap."""
        return dict((host, tuple(int(n) for n in counts)) for host, *counts in _RECAP.findall(self.output))

    def report_dir(self):
        runs = sorted(os.listdir(self.report_root))
        assert len(runs) == 1, runs
        return os.path.join(self.report_root, runs[0])

    def summary(self):
        with open(os.path.join(self.report_dir(), 'summary.json')) as stream:
            return json.load(stream)

    def statuses(self):
        return dict((row['host'], row['status']) for row in self.summary()['hosts'])

    def row(self, host):
        return [row for row in self.summary()['hosts'] if row['host'] == host][0]


class Fleet:
    """Hosts on virtual boards, an inventory for them, and rollouts over them."""

    def __init__(self, root, sim, kinds, seeded=False):
        self.root = root
        self.sim = sim
        self.hosts = ['h%d' % (number + 1) for number in range(len(kinds))]
        self.runs = 0
        for host, kind in zip(self.hosts, kinds):
            folder = self.folder(host)
            os.makedirs(folder)
            source, change = BOARD_KINDS[kind]
            with open(os.path.join(BOARDS, source)) as stream:
                board = json.load(stream)
            if change:
                change(board)
            with open(self.board(host), 'w') as stream:
                json.dump(board, stream, indent=1)
            shutil.copy(INSTALLED_IMAGE, folder)
            if seeded and kind != 'absent':
                # A flash file from the start, so that "untouched" means byte-identical.
                shutil.copy(INSTALLED_IMAGE, os.path.join(folder, FLASH))
        self.inventory = os.path.join(root, 'hosts.ini')
        with open(self.inventory, 'w') as stream:
            stream.write('[fleet]\n')
            for host, kind in zip(self.hosts, kinds):
                folder = self.folder(host)
                stream.write('%s tolvanex_board=%s tolvanex_remote_dir=%s tolvanex_log_dir=%s%s\n' % (
                    host, self.board(host), os.path.join(folder, 'images'), os.path.join(folder, 'logs'),
                    ' tolvanex_transfer_key=%s' % TRANSFER_KEY if kind == 'keyed' else ''))
            # Virtual boards restart at once; the updates are watched every second.
            stream.write('[fleet:vars]\nansible_connection=local\nansible_python_interpreter=%s\n'
                         'tolvanex_tool=%s\ntolvanex_become=false\ntolvanex_poll_interval=1\n'
                         'tolvanex_settle_timeout=0\n' % (ansible_python(), sim))
        self.config = os.path.join(root, 'ansible.cfg')
        with open(self.config, 'w') as stream:
            stream.write('[defaults]\nforks = 3\n')

    def folder(self, host):
        return os.path.join(self.root, host)

    def board(self, host):
        return os.path.join(self.folder(host), 'board.json')

    def flash(self, host):
        """The flash file's digest, or None while the board has written none."""
        path = os.path.join(self.folder(host), FLASH)
        return sha256(path) if os.path.exists(path) else None

    def flashes(self):
        return dict((host, self.flash(host)) for host in self.hosts)

    def versions(self, host):
        """The BMC's versions, read with the tool itself rather than the collection."""
        done = subprocess.run([self.sim, '--board', self.board(host), '--', '-ni', '-i'], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True, check=True)
        return dict((_AREAS[label], version) for label, version in _VERSION_LINE.findall(done.stdout))

    def environment(self):
        """Ansible kept to this fleet: its configuration, its collection, its scratch folders."""
        scratch = os.path.join(self.root, 'ansible-tmp')
        env = dict(os.environ)
        env.update(ANSIBLE_CONFIG=self.config, ANSIBLE_COLLECTIONS_PATH=COLLECTIONS,
                   ANSIBLE_COLLECTIONS_SCAN_SYS_PATH='false', ANSIBLE_LOCAL_TEMP=os.path.join(scratch, 'local'),
                   ANSIBLE_REMOTE_TEMP=os.path.join(scratch, 'remote'), ANSIBLE_ASYNC_DIR=os.path.join(scratch, 'async'),
                   ANSIBLE_NOCOLOR='1', ANSIBLE_RETRY_FILES_ENABLED='false', ANSIBLE_LOCALHOST_WARNING='false')
        return env

    def rollout(self, check=False, diff=False, **extra_vars):
        self.runs += 1
        report_root = os.path.join(self.root, 'reports%d' % self.runs)
        extra = dict(tolvanex_image=UPDATE_IMAGE, tolvanex_report_dir=report_root)
        extra.update(extra_vars)
        command = [ansible_program('ansible-playbook'), '-i', self.inventory, 'tolvanex.firmware.rollout',
                   '-e', json.dumps(extra)]
        if check:
            command.append('--check')
        if diff:
            command.append('--diff')
        return Run(subprocess.run(command, cwd=self.root, env=self.environment(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                                  check=False), report_root)


def main(arguments):
    if len(arguments) < 2:
        raise SystemExit(__doc__)
    root, sim = os.path.abspath(arguments[0]), os.path.abspath(arguments[1])
    kinds = arguments[2:] or ['good'] * 6
    unknown = [kind for kind in kinds if kind not in BOARD_KINDS]
    if unknown:
        raise SystemExit('unknown board kind %s; the kinds are %s' % (', '.join(unknown), ', '.join(BOARD_KINDS)))
    if os.path.exists(os.path.join(root, 'hosts.ini')):
        raise SystemExit('%s already holds a fleet; remove it first' % root)
    os.makedirs(root, exist_ok=True)
    fleet = Fleet(root, sim, kinds)
    print('%d hosts on virtual boards: %s' % (len(fleet.hosts), fleet.inventory))


if __name__ == '__main__':
    main(sys.argv[1:])
