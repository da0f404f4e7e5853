# -*- coding: utf-8 -*-
# Running tolvanex (or tolvanex-sim on a board file) on the managed host and
# reading controllers and images through it.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import errno
import hashlib
import json
import os
import re
import string
import time

from ansible_collections.tolvanex.firmware.plugins.module_utils.output import (
    LOG_UNWRITABLE_TEXT, final_error, fold_console_file, format_error, image_controllers,
    parse_devinfo, parse_error_log, parse_inventory)

KINDS = ('bmc', 'hsc', 'direct_hsc', 'mini_bmc', 'poller')
AREA_KINDS = ('bmc', 'hsc', 'direct_hsc')
BMC_ADDRESS = 0x20
MINI_BMC_ADDRESS = 0x84

# Options that put the tool into the mode a kind of controller is reached in;
# an image is read in the same mode (without a BMC on KCS the tool would
# otherwise take the board for a mini BMC's).
MODE_OPTIONS = {'bmc': [], 'hsc': [], 'direct_hsc': ['-dirhsc'], 'mini_bmc': [], 'poller': ['-moxi']}

# The run limit is enforced outside the tool, so that a tool that hangs still
# ends; it is sent SIGTERM, then SIGKILL if it does not end in this time.
KILL_GRACE_S = 30
_TIMED_OUT_STATUSES = (124, 128 + 9)
# The tool's console goes to files, never into memory: an update prints tens
# of thousands of progress lines.
_RUN_SCRIPT = ('out=$1; err=$2; limit=$3; shift 3; '
               'exec timeout --kill-after=%d "$limit" "$@" </dev/null >"$out" 2>"$err"' % KILL_GRACE_S)

# Protocol keys reach the tool only through its environment.
KEY_VARIABLES = (
    ('transfer_key', 'TOLVANEX_TRANSFER_KEY'),
    ('confirmation', 'TOLVANEX_CONFIRMATION'),
    ('update_mode_code', 'TOLVANEX_UPDATE_MODE_CODE'),
)

# The options of the documentation fragment tolvanex.firmware.tool.
TOOL_ARGUMENTS = dict(
    tool=dict(type='str'),
    board=dict(type='path'),
    run_timeout=dict(type='int', default=3600),
    transfer_key=dict(type='str', no_log=True),
)

_CONTROLLER = re.compile(r'^(bmc|hsc|direct_hsc|mini_bmc|poller)(?::(?:0x)?([0-9A-Fa-f]{2}))?$')
_CHECKSUM = re.compile(r'^(?:(sha256|sha512):)?([0-9A-Fa-f]+)$')
_CHECKSUM_LENGTHS = {'sha256': 64, 'sha512': 128}


class ToolError(Exception):
    """A failure to report as the task's message, with its details."""

    def __init__(self, message, **details):
        super(ToolError, self).__init__(message)
        self.details = details


def parse_controller(text):
    """Reads a controller's name: bmc, hsc:C0, direct_hsc:C2, mini_bmc or poller.

    Hot-swap controllers (and any other controller behind the BMC) need their
    address; the BMC is at 20h and the mini BMC at 84h; the poller is reached
    through the BMC and has no address of its own.
    """
    match = _CONTROLLER.match(text.strip())
    if not match:
        raise ToolError('unknown controller %r: use bmc, hsc:XX, direct_hsc:XX, mini_bmc or poller' % (text,))
    kind, address = match.group(1), match.group(2)
    if kind in ('hsc', 'direct_hsc'):
        if address is None:
            raise ToolError('controller %r needs its address, for example %s:C0' % (text, kind))
        return dict(name='%s:%s' % (kind, address.upper()), kind=kind, address=int(address, 16))
    fixed = {'bmc': BMC_ADDRESS, 'mini_bmc': MINI_BMC_ADDRESS, 'poller': None}[kind]
    if address is not None and (fixed is None or int(address, 16) != fixed):
        raise ToolError('controller %r: the %s has no address to choose' % (text, kind))
    return dict(name=kind, kind=kind, address=fixed)


def hex_address(address):
    return None if address is None else '0x%02X' % address


def key_environment(params):
    """The environment that carries the protocol keys, checked without showing them."""
    env = {}
    rules = {
        'transfer_key': (5, lambda c: c in string.printable and c not in string.whitespace,
                         'five printable characters'),
        'confirmation': (3, lambda c: c in string.printable and c not in string.whitespace,
                         'three printable characters'),
        'update_mode_code': (4, lambda c: c in string.hexdigits, 'four hex digits'),
    }
    for name, variable in KEY_VARIABLES:
        value = params.get(name)
        if value is None:
            continue
        length, allowed, wanted = rules[name]
        if len(value) != length or not all(allowed(c) for c in value):
            raise ToolError('%s must be %s' % (name, wanted))
        env[variable] = value
    return env


def check_checksum(path, expected, label='image'):
    """Compares a file's digest with `expected` ("sha256:HEX", "sha512:HEX" or a bare sha256)."""
    match = _CHECKSUM.match(expected.strip())
    algorithm = (match.group(1) or 'sha256') if match else None
    if not match or len(match.group(2)) != _CHECKSUM_LENGTHS[algorithm]:
        raise ToolError('%s checksum %r is not "sha256:HEX", "sha512:HEX" or 64 hex digits' % (label, expected))
    digest = hashlib.new(algorithm)
    try:
        with open(path, 'rb') as stream:
            for chunk in iter(lambda: stream.read(65536), b''):
                digest.update(chunk)
    except (IOError, OSError) as exc:
        raise ToolError('cannot read the %s %s: %s' % (label, path, exc))
    actual = digest.hexdigest()
    if actual != match.group(2).lower():
        raise ToolError('the %s %s does not match its checksum: %s is %s, expected %s'
                        % (label, path, algorithm, actual, match.group(2).lower()),
                        image=path)
    return '%s:%s' % (algorithm, actual)


def run_outcome(rc, stdout_lines, stderr_lines, log_text=None):
    """Judges a finished run from its status, its console and its error log.

    With an error log the exit status is the earliest recorded error and the
    screen shows the most recent one; both are kept. A run is a success only
    when the status is 0, no ERROR line was printed and the log, if one was
    asked for, says so.
    """
    final = final_error(stderr_lines)
    log = parse_error_log(log_text) if log_text is not None else None
    errors = log['errors'] if log else []
    if rc == 0 and final is None and (log is None or log['success']):
        return dict(ok=True, rc=rc, error=None, root_error=None, errors=[], message='')
    error = final or (errors[0] if errors else None)
    root = errors[-1] if errors else error
    if rc in _TIMED_OUT_STATUSES and final is None:
        message = 'tolvanex did not end within its run limit and was stopped.'
    elif error is None:
        last = [line for line in stderr_lines if line.strip()]
        message = 'tolvanex ended with status %d without an ERROR line%s.' % (
            rc, (': ' + last[-1].rstrip('.')) if last else '')
    else:
        message = format_error(error)
        if len(errors) > 1:
            message += ' Root error: %s' % format_error(root)
    if LOG_UNWRITABLE_TEXT in stdout_lines:
        message += ' (the error log could not be written)'
    return dict(ok=False, rc=rc, error=error, root_error=root, errors=errors, message=message)


class Tool:
    """The tool on this host: its path, the board it runs on, its environment."""

    def __init__(self, module, executable, board=None, env=None, run_limit=3600):
        self.module = module
        self.executable = executable
        self.board = os.path.abspath(board) if board else None
        self.env = env or {}
        self.run_limit = run_limit
        self._runs = 0

    def argv(self, args):
        if self.board:
            return [self.executable, '--board', self.board, '--'] + list(args)
        return [self.executable] + list(args)

    def run(self, args, cwd=None, keep_as=None):
        """Runs the tool with an error log and returns the judged outcome.

        The error log and the folded console are kept as `keep_as`.log and
        `keep_as`.console.txt when `keep_as` is given; otherwise they live in
        the module's scratch folder and go with it. The raw console always
        stays in the scratch folder.
        """
        self._runs += 1
        scratch = os.path.join(self.module.tmpdir, 'run%d' % self._runs)
        base = keep_as or scratch
        log_path = base + '.log'
        if os.path.exists(log_path):
            os.unlink(log_path)
        argv = self.argv(list(args) + ['-errlog=' + log_path])
        command = ['/bin/sh', '-c', _RUN_SCRIPT, 'tolvanex-run', scratch + '.stdout', scratch + '.stderr',
                   str(self.run_limit)] + argv
        started = time.time()
        rc = self.module.run_command(command, cwd=cwd, environ_update=self.env, check_rc=False,
                                     expand_user_and_vars=False)[0]
        elapsed = time.time() - started
        stdout_lines = _fold_and_remove(scratch + '.stdout')
        stderr_lines = _fold_and_remove(scratch + '.stderr')
        log_text = _read_text(log_path)
        outcome = run_outcome(rc, stdout_lines, stderr_lines, log_text)
        outcome.update(stdout=stdout_lines, stderr=stderr_lines, seconds=round(elapsed, 1))
        if keep_as:
            console_path = base + '.console.txt'
            with open(console_path, 'w') as console:
                console.write('$ %s\n--- standard output\n%s\n--- standard error (progress folded)\n%s\n'
                              '--- exit status %d after %.1f s\n'
                              % (' '.join(argv), '\n'.join(stdout_lines), '\n'.join(stderr_lines), rc, elapsed))
            outcome.update(log_path=log_path if log_text is not None else None, console_path=console_path)
        return outcome


def _fold_and_remove(path):
    if not os.path.exists(path):
        return []
    lines = fold_console_file(path)
    os.unlink(path)
    return lines


def _read_text(path):
    try:
        with open(path, 'rb') as stream:
            return stream.read().decode('utf-8', 'replace')
    except (IOError, OSError):
        return None


def read_controller(tool, controller):
    """Inventories one controller; the result says whether it answered and what it runs."""
    result = dict(name=controller['name'], kind=controller['kind'], address=hex_address(controller['address']),
                  present=False, versions={}, transfer_mode=False, error=None, root_error=None, message='')
    args = MODE_OPTIONS[controller['kind']] + ['-ni', '-i']
    if controller['kind'] in AREA_KINDS:
        args.append('-address=%02X' % controller['address'])
    outcome = tool.run(args)
    if not outcome['ok']:
        result.update(error=outcome['error'], root_error=outcome['root_error'], rc=outcome['rc'],
                      message='%s: %s' % (controller['name'], outcome['message']))
        return result
    found = parse_inventory(outcome['stdout'])
    problem = _inventory_problem(controller, found)
    if problem:
        result['message'] = '%s: %s' % (controller['name'], problem)
        return result
    result.update(present=True, versions=found['versions'], transfer_mode=found['transfer_mode'])
    return result


def _inventory_problem(controller, found):
    """Why an inventory that ended well still does not show the controller asked for."""
    kind = controller['kind']
    if kind == 'poller':
        return None if found['subject'] == 'poller' else 'the tool printed no poller inventory'
    if found['subject'] != 'controller':
        return 'the tool printed no controller inventory'
    if found['absent']:
        return 'no controller answers at address %s' % hex_address(found['address'])
    if found['address'] != controller['address']:
        if kind == 'mini_bmc':
            return ('a BMC answers on KCS at %s, so the board is not run through a mini BMC'
                    % hex_address(found['address']))
        return 'the tool inventoried %s instead of %s' % (hex_address(found['address']),
                                                          hex_address(controller['address']))
    if not found['versions']:
        return 'the controller at %s reported no versions' % hex_address(found['address'])
    return None


def read_area_image(tool, kind, image):
    """The versions an area image holds and the controllers its blocks name."""
    mode = MODE_OPTIONS[kind]
    outcome = tool.run(mode + ['-ni', '-i', image])
    found = parse_inventory(outcome['stdout']) if outcome['ok'] else None
    if not outcome['ok'] or found['subject'] != 'file':
        raise ToolError('cannot read the image %s: %s' % (image, outcome['message'] or 'no file inventory'),
                        error=outcome['error'], root_error=outcome['root_error'], rc=outcome['rc'])
    dump = os.path.join(tool.module.tmpdir, 'image-blocks.txt')
    if os.path.exists(dump):
        os.unlink(dump)
    blocks_run = tool.run(mode + ['-ni', '-devinfo=' + dump, image])
    text = _read_text(dump)
    if not blocks_run['ok'] or text is None:
        raise ToolError('cannot read the information blocks of %s: %s' % (image, blocks_run['message']),
                        error=blocks_run['error'], root_error=blocks_run['root_error'], rc=blocks_run['rc'])
    controllers = image_controllers(parse_devinfo(text))
    return dict(path=image, kind='area', versions=found['versions'],
                primary=hex_address(controllers['primary']), secondary=hex_address(controllers['secondary']),
                acronym=controllers['acronym'], platform=controllers['platform'])


def read_poller_image(tool, image):
    outcome = tool.run(['-moxi', '-ni', '-i', image])
    found = parse_inventory(outcome['stdout']) if outcome['ok'] else None
    if not outcome['ok'] or found['subject'] != 'poller_file':
        raise ToolError('cannot read the poller image %s: %s' % (image, outcome['message'] or 'no file inventory'),
                        error=outcome['error'], root_error=outcome['root_error'], rc=outcome['rc'])
    return dict(path=image, kind='poller', versions=found['versions'])


_MINI_NAME = re.compile(r'^[^_]*431_([0-9A-Fa-f])([0-9A-Fa-f]+)\.(?:hex|HEX)$')


def mini_bmc_image(boot_image, firmware_image, version=None):
    """A mini BMC's image pair and the firmware version it brings.

    The tool prints no version for a mini BMC's files: the version is the one
    their names carry (m431_231.hex is 2.31) unless it is given.
    """
    if version is None:
        match = _MINI_NAME.match(os.path.basename(firmware_image))
        if not match:
            raise ToolError('cannot tell the version of %s from its name (product431_version.hex); '
                            'give image_version' % firmware_image)
        version = '%s.%s' % (match.group(1).upper(), match.group(2).upper())
    if os.path.dirname(os.path.abspath(boot_image)) != os.path.dirname(os.path.abspath(firmware_image)):
        raise ToolError('the mini BMC\'s boot block and firmware files must be in the same folder: '
                        'the tool checks their names against each other')
    return dict(path=boot_image, firmware_path=firmware_image, kind='mini_bmc', versions=dict(firmware=version))


def wait_for_versions(tool, controller, wanted_keys, image_versions, settle_timeout, settle_interval, sleep=time.sleep):
    """Reads the controller again until it runs the image's versions, within a bounded time.

    A controller restarts after an update and may not answer, or still report
    its old code, for a while. It is read once, and again every
    `settle_interval` seconds while `settle_timeout` lasts (a reading takes
    time of its own, so the clock may end the wait first). The last reading
    is returned either way.
    """
    deadline = time.time() + settle_timeout
    retries = int(settle_timeout // settle_interval) if settle_interval > 0 else 0
    while True:
        reading = read_controller(tool, controller)
        if reading['present'] and all(reading['versions'].get(key) == image_versions[key] for key in wanted_keys):
            return reading, True
        if retries <= 0 or time.time() + settle_interval > deadline:
            return reading, False
        retries -= 1
        sleep(settle_interval)


def find_tool(module, tool, board):
    """The tool's path on this host, or a failure that says what is missing."""
    name = tool or ('tolvanex-sim' if board else 'tolvanex')
    if os.path.sep in name:
        if os.path.isfile(name) and os.access(name, os.X_OK):
            return name
        raise ToolError('%s is not an executable file' % name)
    found = module.get_bin_path(name)
    if not found:
        raise ToolError('%s was not found on this host (searched PATH, /sbin, /usr/sbin, /usr/local/sbin)' % name)
    return found


def make_folder(path):
    """Makes a folder that another process may be making at the same moment."""
    try:
        os.makedirs(path, 0o750)
    except OSError as exc:
        if exc.errno != errno.EEXIST:
            raise


def log_base(log_dir, controller_name, action):
    """Where a run's error log and console are kept: one pair per run, never overwritten."""
    try:
        make_folder(log_dir)
    except OSError as exc:
        raise ToolError('cannot create the log folder %s: %s' % (log_dir, exc))
    stamp = time.strftime('%Y%m%dT%H%M%S', time.gmtime())
    base = os.path.join(log_dir, 'tolvanex-%s-%s-%s-%d' % (stamp, controller_name.replace(':', '-'), action, os.getpid()))
    taken = 0
    found = base
    while os.path.exists(found + '.log') or os.path.exists(found + '.console.txt'):
        taken += 1
        found = '%s.%d' % (base, taken)
    return found


DEFAULT_STATE_DIR = '/var/lib/tolvanex'


class UnfinishedUpdate:
    """The host's memory of an update of one controller that did not finish.

    A failed update may leave the blocks that carry the versions written and
    the rest not, so the next run must not trust the versions. The record is
    kept where the controller's state belongs: the state folder, or with a
    virtual board the board file's folder (one per board, as its flash file).
    """

    def __init__(self, state_dir, board, controller_name):
        if not state_dir:
            state_dir = os.path.dirname(os.path.abspath(board)) if board else DEFAULT_STATE_DIR
        self.path = os.path.join(state_dir, 'tolvanex-%s.unfinished' % controller_name.replace(':', '-'))

    def read(self):
        """What the unfinished update was (image, time, error, log), or None."""
        try:
            with open(self.path) as stream:
                return json.load(stream)
        except (IOError, OSError):
            return None
        except ValueError:
            return dict(record=self.path, note='unreadable')

    def remember(self, record):
        folder = os.path.dirname(self.path)
        try:
            make_folder(folder)
            with open(self.path, 'w') as stream:
                json.dump(dict(record, time=time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())), stream)
        except (IOError, OSError) as exc:
            raise ToolError('cannot record the unfinished update in %s: %s' % (self.path, exc))

    def forget(self):
        if os.path.exists(self.path):
            os.unlink(self.path)


def failure_message(outcome, log_path):
    return '%s Exit status %d. Log kept at %s' % (outcome['message'], outcome['rc'], log_path or '(no log written)')


def outcome_details(outcome):
    return dict(error=outcome['error'], root_error=outcome['root_error'], errors=outcome['errors'],
                rc=outcome['rc'], log_path=outcome.get('log_path'), console_path=outcome.get('console_path'))
