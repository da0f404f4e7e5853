# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import hashlib
import os
import stat
import subprocess

import pytest

from ansible_collections.tolvanex.firmware.plugins.module_utils import runner
from ansible_collections.tolvanex.firmware.plugins.module_utils.output import fold_console
from ansible_collections.tolvanex.firmware.tests.unit.plugins.module_utils.captured import raw, status, text


def captured_outcome(name):
    stdout = fold_console(raw(name, 'stdout'))
    stderr = fold_console(raw(name, 'stderr'))
    outcome = runner.run_outcome(status(name), stdout, stderr, text(name, 'log'))
    outcome.update(stdout=stdout, stderr=stderr)
    return outcome


def test_a_failed_update_reports_the_screen_error_and_the_root_error_of_the_log():
    outcome = captured_outcome('update_drops_writes')
    assert outcome['ok'] is False
    assert outcome['rc'] == 23
    assert outcome['error'] == dict(code=5, text='Update failure.')
    assert outcome['root_error']['code'] == 23
    assert outcome['message'] == 'ERROR 005: Update failure. Root error: ERROR 023: Verify byte mismatch.'
    assert runner.failure_message(outcome, '/var/log/x.log') == (
        'ERROR 005: Update failure. Root error: ERROR 023: Verify byte mismatch. '
        'Exit status 23. Log kept at /var/log/x.log')


@pytest.mark.parametrize('name, ok, message', [
    ('update_success', True, ''),
    ('bmc_inventory', True, ''),
    # One error alone is its own root.
    ('no_bmc', False, 'ERROR 054: Could not detect BMC.'),
    ('poller_missing', False, 'ERROR 025: Invalid system flash. Root error: ERROR 080: Unknown error.'),
])
def test_captured_runs(name, ok, message):
    outcome = captured_outcome(name)
    assert (outcome['ok'], outcome['message']) == (ok, message)


SUCCESS_LOG = '*** Sun Dec 13 12:00:00 2026 ***\nTolvanex Utility\nSuccessful termination.\n'


@pytest.mark.parametrize('rc, stdout, stderr, log, message', [
    # A status of 0 with an error line, or a log that does not say success, is no success.
    (0, [], ['ERROR 009: Could not exit FW transfer mode.'], None, 'ERROR 009: Could not exit FW transfer mode.'),
    (0, [], [], '*** Sun Dec 13 12:00:00 2026 ***\n', 'tolvanex ended with status 0 without an ERROR line.'),
    (139, [], ['Loading x.hex'], None, 'tolvanex ended with status 139 without an ERROR line: Loading x.hex.'),
    (124, [], [], None, 'tolvanex did not end within its run limit and was stopped.'),
    (137, [], [], None, 'tolvanex did not end within its run limit and was stopped.'),
    (5, ['Could not write to error file.'], ['ERROR 005: Update failure.'], None,
     'ERROR 005: Update failure. (the error log could not be written)'),
    (125, [], ['tolvanex-sim: board file "b.json": unknown key "x"'], None,
     'tolvanex ended with status 125 without an ERROR line: tolvanex-sim: board file "b.json": unknown key "x".'),
])
def test_runs_that_are_not_successes(rc, stdout, stderr, log, message):
    outcome = runner.run_outcome(rc, stdout, stderr, log)
    assert outcome['ok'] is False
    assert outcome['message'] == message


def test_a_success_without_a_written_log_is_still_a_success():
    # The tool ignores a log it cannot write after a success.
    assert runner.run_outcome(0, [], ['Loading x.hex'], None)['ok'] is True
    assert runner.run_outcome(0, [], [], SUCCESS_LOG)['ok'] is True


@pytest.mark.parametrize('given, controller', [
    ('bmc', dict(name='bmc', kind='bmc', address=0x20)),
    ('bmc:20', dict(name='bmc', kind='bmc', address=0x20)),
    ('hsc:c0', dict(name='hsc:C0', kind='hsc', address=0xC0)),
    ('hsc:0x22', dict(name='hsc:22', kind='hsc', address=0x22)),
    ('direct_hsc:C2', dict(name='direct_hsc:C2', kind='direct_hsc', address=0xC2)),
    (' mini_bmc ', dict(name='mini_bmc', kind='mini_bmc', address=0x84)),
    ('poller', dict(name='poller', kind='poller', address=None)),
])
def test_controller_names(given, controller):
    assert runner.parse_controller(given) == controller


@pytest.mark.parametrize('given, message', [
    ('hsc', 'needs its address'),
    ('direct_hsc', 'needs its address'),
    ('bmc:22', 'has no address to choose'),
    ('poller:20', 'has no address to choose'),
    ('lcp:22', 'unknown controller'),
    ('hsc:C', 'unknown controller'),
])
def test_controller_names_refused(given, message):
    with pytest.raises(runner.ToolError) as refused:
        runner.parse_controller(given)
    assert message in str(refused.value)


def test_keys_go_into_the_environment_only_when_given():
    env = runner.key_environment(dict(transfer_key='K3Y!9', confirmation=None, update_mode_code='5aA5'))
    assert env == {'TOLVANEX_TRANSFER_KEY': 'K3Y!9', 'TOLVANEX_UPDATE_MODE_CODE': '5aA5'}
    assert runner.key_environment({}) == {}


@pytest.mark.parametrize('name, value', [
    ('transfer_key', 'SECRETKEY'),
    ('transfer_key', 'AB CD'),
    ('confirmation', 'XY'),
    ('update_mode_code', '5AZ5'),
])
def test_a_malformed_key_is_refused_without_showing_it(name, value):
    with pytest.raises(runner.ToolError) as refused:
        runner.key_environment({name: value})
    assert name in str(refused.value)
    assert value not in str(refused.value)


def test_checksums(tmp_path):
    image = tmp_path / 'image.hex'
    image.write_bytes(b':00000001FF\n')
    sha256 = hashlib.sha256(b':00000001FF\n').hexdigest()
    sha512 = hashlib.sha512(b':00000001FF\n').hexdigest()
    assert runner.check_checksum(str(image), 'sha256:' + sha256) == 'sha256:' + sha256
    assert runner.check_checksum(str(image), sha256.upper()) == 'sha256:' + sha256
    assert runner.check_checksum(str(image), 'sha512:' + sha512) == 'sha512:' + sha512
    with pytest.raises(runner.ToolError) as wrong:
        runner.check_checksum(str(image), 'sha256:' + '0' * 64)
    assert 'does not match its checksum' in str(wrong.value)


@pytest.mark.parametrize('checksum', ['md5:0123', 'sha256:abc', 'sha512:' + '0' * 64, 'not hex at all', ''])
def test_malformed_checksums_are_refused(tmp_path, checksum):
    image = tmp_path / 'image.hex'
    image.write_bytes(b'x')
    with pytest.raises(runner.ToolError) as refused:
        runner.check_checksum(str(image), checksum)
    assert 'is not "sha256:HEX"' in str(refused.value)


def test_a_missing_image_cannot_be_checked(tmp_path):
    with pytest.raises(runner.ToolError) as refused:
        runner.check_checksum(str(tmp_path / 'gone.hex'), 'sha256:' + '0' * 64)
    assert 'cannot read the image' in str(refused.value)


@pytest.mark.parametrize('firmware, given, version', [
    ('m431_231.hex', None, '2.31'),
    ('s431_2A0.HEX', None, '2.A0'),
    ('m431_231.hex', '2.32', '2.32'),
])
def test_a_mini_bmc_image_brings_the_version_its_name_carries(tmp_path, firmware, given, version):
    found = runner.mini_bmc_image(str(tmp_path / 'mfwu_231.hex'), str(tmp_path / firmware), given)
    assert found['versions'] == dict(firmware=version)


def test_mini_bmc_images_that_cannot_be_used(tmp_path):
    with pytest.raises(runner.ToolError) as unnamed:
        runner.mini_bmc_image(str(tmp_path / 'mfwu_231.hex'), str(tmp_path / 'firmware.hex'))
    assert 'give image_version' in str(unnamed.value)
    with pytest.raises(runner.ToolError) as apart:
        runner.mini_bmc_image(str(tmp_path / 'a' / 'mfwu_231.hex'), str(tmp_path / 'b' / 'm431_231.hex'))
    assert 'same folder' in str(apart.value)


class FakeModule:
    """What the runner needs of AnsibleModule: a scratch folder and run_command."""

    def __init__(self, tmpdir):
        self.tmpdir = tmpdir
        self.commands = []

    def run_command(self, args, cwd=None, environ_update=None, check_rc=False, expand_user_and_vars=True):
        self.commands.append(dict(args=args, env=dict(environ_update or {})))
        env = dict(os.environ, **(environ_update or {}))
        done = subprocess.run(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        return done.returncode, done.stdout.decode(), done.stderr.decode()


def stub_tool(tmp_path, body):
    """A stand-in for tolvanex: a shell script that finds its -errlog= among its arguments."""
    path = tmp_path / 'tool'
    path.write_text('#!/bin/sh\nfor a in "$@"; do case "$a" in -errlog=*) log="${a#-errlog=}";; esac; done\n' + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def test_a_run_keeps_its_log_and_a_folded_console_and_never_the_raw_progress(tmp_path):
    body = ('i=0; while [ $i -lt 3000 ]; do printf "Uploading %04X\\r" $i >&2; i=$((i+1)); done\n'
            'printf "Verify failed Op Code\\n" >&2; echo "At character 0"\n'
            'printf "ERROR 005: Update failure.\\n" >&2\n'
            'printf "*** x ***\\nERROR 005: Update failure. [tolvanex line 83]\\n'
            'ERROR 023: Verify byte mismatch. [rangexfer line 129]\\n" > "$log"\n'
            'echo "key=$TOLVANEX_TRANSFER_KEY" >&2; exit 23\n')
    scratch = tmp_path / 'scratch'
    scratch.mkdir()
    module = FakeModule(str(scratch))
    tool = runner.Tool(module, stub_tool(tmp_path, body), env={'TOLVANEX_TRANSFER_KEY': 'K3Y!9'})
    keep = str(tmp_path / 'logs' / 'run')
    os.makedirs(os.path.dirname(keep))
    outcome = tool.run(['-ni', '-upload', 'image.hex'], keep_as=keep)
    assert outcome['rc'] == 23
    assert outcome['message'] == 'ERROR 005: Update failure. Root error: ERROR 023: Verify byte mismatch.'
    assert outcome['log_path'] == keep + '.log'
    # The closing line overwrote 3000 progress lines.
    assert outcome['stderr'][0] == 'Verify failed Op Code'
    with open(outcome['console_path']) as console:
        transcript = console.read()
    assert 'At character 0' in transcript and 'Uploading' not in transcript
    # The key travelled in the environment, never on the command line.
    assert 'key=K3Y!9' in outcome['stderr']
    assert not any('K3Y!9' in arg for arg in module.commands[0]['args'])
    assert module.commands[0]['env'] == {'TOLVANEX_TRANSFER_KEY': 'K3Y!9'}
    assert os.listdir(str(scratch)) == []


def test_a_run_that_does_not_end_is_stopped_at_its_limit(tmp_path):
    module = FakeModule(str(tmp_path))
    tool = runner.Tool(module, stub_tool(tmp_path, 'exec sleep 30\n'), run_limit=1)
    outcome = tool.run(['-ni', '-i'])
    assert outcome['ok'] is False
    assert outcome['message'] == 'tolvanex did not end within its run limit and was stopped.'
    assert outcome['seconds'] < 10


def test_a_board_file_puts_the_simulator_in_front(tmp_path):
    tool = runner.Tool(FakeModule(str(tmp_path)), '/usr/bin/tolvanex-sim', board='board.json')
    assert tool.argv(['-ni', '-i']) == ['/usr/bin/tolvanex-sim', '--board', os.path.abspath('board.json'), '--',
                                        '-ni', '-i']
    assert runner.Tool(None, 'tolvanex').argv(['-ni']) == ['tolvanex', '-ni']


class CapturedTool:
    """Answers each run with a captured output, in order, as the tool would."""

    def __init__(self, tmpdir, *names):
        self.module = FakeModule(tmpdir)
        self.names = list(names)
        self.runs = []

    def run(self, args, cwd=None, keep_as=None):
        self.runs.append(args)
        name = self.names.pop(0)
        for arg in args:
            if arg.startswith('-devinfo='):
                with open(arg[len('-devinfo='):], 'wb') as dump:
                    dump.write(raw(name, 'dump'))
        return captured_outcome(name)


@pytest.mark.parametrize('controller, capture, present, message', [
    ('bmc', 'bmc_inventory', True, ''),
    ('hsc:C0', 'hsc_inventory', True, ''),
    ('hsc:C0', 'hsc_transfer_mode', True, ''),
    ('direct_hsc:C2', 'direct_hsc_inventory', True, ''),
    ('mini_bmc', 'mini_bmc_inventory', True, ''),
    ('poller', 'poller_inventory', True, ''),
    # The tool ends these with status 0; the controller asked for is still not there.
    ('hsc:C4', 'hsc_absent', False, 'hsc:C4: no controller answers at address 0xC4'),
    ('mini_bmc', 'bmc_inventory', False, 'mini_bmc: a BMC answers on KCS at 0x20, so the board is not run through'),
    ('hsc:C2', 'hsc_inventory', False, 'hsc:C2: the tool inventoried 0xC0 instead of 0xC2'),
    ('poller', 'bmc_inventory', False, 'poller: the tool printed no poller inventory'),
    ('bmc', 'no_bmc', False, 'bmc: ERROR 054: Could not detect BMC.'),
    ('poller', 'poller_missing', False, 'poller: ERROR 025: Invalid system flash. Root error: ERROR 080'),
])
def test_reading_a_controller(tmp_path, controller, capture, present, message):
    reading = runner.read_controller(CapturedTool(str(tmp_path), capture), runner.parse_controller(controller))
    assert reading['present'] is present
    assert reading['message'].startswith(message)
    assert bool(reading['versions']) is present


@pytest.mark.parametrize('controller, args', [
    ('bmc', ['-ni', '-i', '-address=20']),
    ('hsc:C2', ['-ni', '-i', '-address=C2']),
    ('direct_hsc:C0', ['-dirhsc', '-ni', '-i', '-address=C0']),
    ('mini_bmc', ['-ni', '-i']),
    ('poller', ['-moxi', '-ni', '-i']),
])
def test_each_kind_is_read_in_its_mode(tmp_path, controller, args):
    tool = CapturedTool(str(tmp_path), 'bmc_inventory')
    runner.read_controller(tool, runner.parse_controller(controller))
    assert tool.runs == [args]


def test_reading_an_area_image(tmp_path):
    tool = CapturedTool(str(tmp_path), 'image_inventory', 'image_blocks')
    image = runner.read_area_image(tool, 'bmc', '/images/bmc-update.hex')
    assert image['versions'] == dict(boot_block='2.11', op_code='3.21', pia='5.06')
    assert (image['primary'], image['secondary'], image['acronym']) == ('0x20', None, 'BMC')
    assert tool.runs[0] == ['-ni', '-i', '/images/bmc-update.hex']


def test_an_image_that_cannot_be_read(tmp_path):
    with pytest.raises(runner.ToolError) as refused:
        runner.read_area_image(CapturedTool(str(tmp_path), 'no_bmc'), 'bmc', '/images/bmc-update.hex')
    assert str(refused.value) == 'cannot read the image /images/bmc-update.hex: ERROR 054: Could not detect BMC.'
    with pytest.raises(runner.ToolError) as not_a_file:
        runner.read_poller_image(CapturedTool(str(tmp_path), 'bmc_inventory'), '/images/moxi.hex')
    assert 'no file inventory' in str(not_a_file.value)


def test_waiting_for_the_image_versions_is_bounded(tmp_path):
    image = dict(boot_block='2.11', op_code='3.21', pia='5.06')
    controller = runner.parse_controller('bmc')
    slept = []
    # The controller keeps reporting its old versions: the wait gives up after its time.
    tool = CapturedTool(str(tmp_path), *(['bmc_inventory'] * 4))
    reading, settled = runner.wait_for_versions(tool, controller, list(image), image, 30, 10, slept.append)
    assert settled is False
    assert reading['versions']['op_code'] == '3.20'
    assert slept == [10, 10, 10]
    # A controller that answers late is waited for.
    late = CapturedTool(str(tmp_path), 'no_bmc', 'bmc_inventory')
    reading, settled = runner.wait_for_versions(late, controller, ['op_code'], dict(op_code='3.20'), 60, 1, slept.append)
    assert settled is True
    assert len(late.runs) == 2


@pytest.mark.parametrize('state_dir, board, name, path', [
    ('/var/state', None, 'bmc', '/var/state/tolvanex-bmc.unfinished'),
    (None, None, 'hsc:C0', '/var/lib/tolvanex/tolvanex-hsc-C0.unfinished'),
    # A virtual board keeps it beside its flash file.
    (None, '/fleet/h3/board.json', 'bmc', '/fleet/h3/tolvanex-bmc.unfinished'),
    ('/var/state', '/fleet/h3/board.json', 'bmc', '/var/state/tolvanex-bmc.unfinished'),
])
def test_where_an_unfinished_update_is_remembered(state_dir, board, name, path):
    assert runner.UnfinishedUpdate(state_dir, board, name).path == path


def test_an_unfinished_update_is_remembered_until_forgotten(tmp_path):
    record = runner.UnfinishedUpdate(str(tmp_path / 'state'), None, 'bmc')
    assert record.read() is None
    record.remember(dict(image='/images/bmc-update.hex', error='ERROR 005: Update failure.'))
    found = runner.UnfinishedUpdate(str(tmp_path / 'state'), None, 'bmc').read()
    assert (found['image'], found['error']) == ('/images/bmc-update.hex', 'ERROR 005: Update failure.')
    assert 'time' in found
    record.forget()
    record.forget()
    assert record.read() is None
    with open(record.path, 'w') as broken:
        broken.write('{')
    assert record.read() == dict(record=record.path, note='unreadable')


def test_every_run_keeps_its_own_log(tmp_path):
    first = runner.log_base(str(tmp_path / 'logs'), 'hsc:C0', 'update')
    assert os.path.basename(first).startswith('tolvanex-') and '-hsc-C0-update-' in first
    open(first + '.log', 'w').close()
    second = runner.log_base(str(tmp_path / 'logs'), 'hsc:C0', 'update')
    assert second != first
    open(second + '.console.txt', 'w').close()
    assert runner.log_base(str(tmp_path / 'logs'), 'hsc:C0', 'update') not in (first, second)


def test_finding_the_tool(tmp_path):
    module = FakeModule(str(tmp_path))
    module.get_bin_path = lambda name: None
    with pytest.raises(runner.ToolError) as missing:
        runner.find_tool(module, None, None)
    assert 'tolvanex was not found on this host' in str(missing.value)
    with pytest.raises(runner.ToolError) as missing_sim:
        runner.find_tool(module, None, 'board.json')
    assert 'tolvanex-sim was not found' in str(missing_sim.value)
    with pytest.raises(runner.ToolError) as not_executable:
        runner.find_tool(module, str(tmp_path), None)
    assert 'is not an executable file' in str(not_executable.value)
    script = stub_tool(tmp_path, 'exit 0\n')
    assert runner.find_tool(module, script, None) == script
