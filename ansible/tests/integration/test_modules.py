"""The modules run by Ansible on single virtual boards, for what a rollout does not show."""

import glob
import json
import os
import shutil

from fleet import (BOARDS, EXAMPLES, IMAGE_VERSIONS, INSTALLED_IMAGE, INSTALLED_VERSIONS, TRANSFER_KEY, UPDATE_IMAGE,
                   sha256)


def update_args(image=UPDATE_IMAGE, **more):
    return dict(dict(image=image, checksum='sha256:' + sha256(image)), **more)


def logs(fleet, host):
    return sorted(glob.glob(os.path.join(fleet.folder(host), 'logs', '*')))


def test_inventory_reports_the_controllers_and_fails_for_one_that_is_absent(fleet):
    hosts = fleet('good')
    shutil.copy(os.path.join(BOARDS, 'bmc-with-bridged-hscs.json'), hosts.board('h1'))
    shutil.copy(os.path.join(BOARDS, 'hsc-firmware.hex'), hosts.folder('h1'))
    shutil.copy(os.path.join(BOARDS, 'efs-area.hex'), hosts.folder('h1'))
    result = hosts.module('h1', 'inventory', dict(controllers=['bmc', 'hsc:C0', 'hsc:C4'], image=UPDATE_IMAGE))
    assert result['failed'] is True
    assert result['absent'] == ['hsc:C4']
    assert result['msg'] == 'hsc:C4: no controller answers at address 0xC4'
    found = result['ansible_facts']['tolvanex_controllers']
    assert found['bmc']['versions'] == INSTALLED_VERSIONS
    assert found['bmc']['matches_image'] is False
    assert found['hsc:C0']['versions'] == dict(boot_block='1.04', op_code='1.12')
    assert found['hsc:C0']['matches_image'] is None  # the image is the BMC's
    assert found['hsc:C4']['present'] is False
    assert result['ansible_facts']['tolvanex_image']['versions'] == IMAGE_VERSIONS

    present = hosts.module('h1', 'inventory',
                           dict(controllers=['hsc:C2'], image=os.path.join(BOARDS, 'hsc-firmware.hex')),
                           check=True)
    assert present.get('failed') is not True, present
    assert present['changed'] is False
    assert present['ansible_facts']['tolvanex_controllers']['hsc:C2']['matches_image'] is True


def test_an_update_plans_writes_reads_back_and_then_changes_nothing(fleet):
    hosts = fleet('good', seeded=True)
    before = hosts.flash('h1')
    planned = hosts.module('h1', 'update', update_args(), check=True)
    assert (planned['changed'], planned['action']) == (True, 'upload')
    assert planned['plan'] == ['Boot Block 2.10 -> 2.11', 'Op Code 3.20 -> 3.21', 'PIA 5.05 -> 5.06']
    assert hosts.flash('h1') == before and logs(hosts, 'h1') == []

    updated = hosts.module('h1', 'update', update_args())
    assert updated['changed'] is True, updated['msg']
    assert updated['after'] == IMAGE_VERSIONS == hosts.versions('h1')
    # The progress stream never comes back; its folded transcript stays on the host.
    assert len(updated['_output']) < 20000
    assert 'Verifying' not in updated['_output']
    with open(updated['console_path']) as console:
        assert 'Uploading Op Code from 3.20 to 3.21' in console.read()

    again = hosts.module('h1', 'update', update_args())
    assert (again['changed'], again['action']) == (False, 'none')
    assert again['msg'] == "bmc already runs the image's versions"


def test_forced_writes_what_is_current_and_a_lower_image_needs_a_downgrade_allowed(fleet):
    hosts = fleet('good')
    assert hosts.module('h1', 'update', update_args())['changed'] is True
    forced = hosts.module('h1', 'update', update_args(state='forced'))
    assert (forced['changed'], forced['plan']) == (
        True, ['Boot Block 2.11 -> 2.11', 'Op Code 3.21 -> 3.21', 'PIA 5.06 -> 5.06']), forced['msg']
    assert os.path.exists(forced['log_path'])
    written = hosts.flash('h1')
    refused = hosts.module('h1', 'update', update_args(INSTALLED_IMAGE))
    assert refused['failed'] is True
    assert 'refusing to downgrade: Boot Block 2.11 -> 2.10' in refused['msg']
    assert hosts.flash('h1') == written
    allowed = hosts.module('h1', 'update', update_args(INSTALLED_IMAGE, allow_downgrade=True))
    assert allowed['changed'] is True, allowed['msg']
    assert hosts.versions('h1') == INSTALLED_VERSIONS


def test_a_wrong_checksum_stops_everything_before_the_tool_runs(fleet):
    hosts = fleet('good', seeded=True)
    before = hosts.flash('h1')
    # Not even the tool is looked for.
    result = hosts.module('h1', 'update', dict(image=UPDATE_IMAGE, checksum='sha256:' + '0' * 64,
                                               tool='/nonexistent/tolvanex-sim'))
    assert result['failed'] is True
    assert 'does not match its checksum' in result['msg']
    assert hosts.flash('h1') == before and logs(hosts, 'h1') == []


def test_a_failed_update_reports_its_error_root_error_status_and_log(fleet):
    hosts = fleet('drops')
    result = hosts.module('h1', 'update', update_args())
    assert result['failed'] is True
    assert result['msg'] == ('ERROR 005: Update failure. Root error: ERROR 023: Verify byte mismatch. '
                             'Exit status 23. Log kept at %s' % result['log_path'])
    assert (result['error']['code'], result['root_error']['code'], result['rc']) == (5, 23, 23)
    assert [error['code'] for error in result['errors']] == [5, 23]
    assert os.path.exists(result['log_path']) and os.path.exists(result['console_path'])


def test_after_an_unfinished_update_the_next_run_writes_again_though_the_versions_match(fleet):
    hosts = fleet('drops')
    failed = hosts.module('h1', 'update', update_args())
    assert failed['failed'] is True
    # The dropped writes missed the blocks that carry the versions: they read as the image's.
    assert hosts.versions('h1') == IMAGE_VERSIONS
    planned = hosts.module('h1', 'update', update_args(), check=True)
    assert (planned['changed'], planned['action']) == (True, 'upload'), planned['msg']
    assert planned['msg'].endswith('again: its last update did not finish (ERROR 005: Update failure. '
                                   'Root error: ERROR 023: Verify byte mismatch.)')
    # Once the board writes again, the update goes through and the versions count again.
    with open(hosts.board('h1')) as stream:
        board = json.load(stream)
    del board['bmc']['firmware']['faults']
    with open(hosts.board('h1'), 'w') as stream:
        json.dump(board, stream)
    rewritten = hosts.module('h1', 'update', update_args())
    assert rewritten['changed'] is True and not rewritten['failed'], rewritten['msg']
    assert rewritten['plan'] == ['Boot Block 2.11 -> 2.11', 'Op Code 3.21 -> 3.21', 'PIA 5.06 -> 5.06']
    assert 'unfinished' in rewritten
    again = hosts.module('h1', 'update', update_args())
    assert (again['changed'], again['action'], 'unfinished' in again) == (False, 'none', False)


def test_a_verification_never_writes(fleet):
    hosts = fleet('good', seeded=True)
    before = hosts.flash('h1')
    mismatch = hosts.module('h1', 'update', update_args(state='verified'))
    assert mismatch['failed'] is True
    assert mismatch['msg'].startswith('ERROR 006: Verify failure. Root error: ERROR 023: Verify byte mismatch.')
    assert mismatch['changed'] is False
    assert hosts.flash('h1') == before
    verified = hosts.module('h1', 'update', update_args(INSTALLED_IMAGE, state='verified'))
    assert (verified.get('failed'), verified['changed'], verified['verified_by']) == (False, False, 'flash')
    assert hosts.flash('h1') == before


def test_protocol_keys_travel_in_the_environment_and_are_never_shown(fleet):
    hosts = fleet('keyed')
    without = hosts.module('h1', 'update', update_args())
    assert without['failed'] is True
    assert without['root_error']['code'] == 8  # the BMC refused the built-in key
    keyed = hosts.module('h1', 'update', update_args(transfer_key=TRANSFER_KEY))
    assert keyed['changed'] is True, keyed['msg']
    assert hosts.versions('h1') == IMAGE_VERSIONS
    assert TRANSFER_KEY not in keyed['_output']
    for path in logs(hosts, 'h1'):
        with open(path) as kept:
            assert TRANSFER_KEY not in kept.read(), path


def test_success_that_does_not_show_in_the_versions_read_back_is_a_failure(fleet):
    hosts = fleet('stale')
    result = hosts.module('h1', 'update', update_args(settle_timeout=0))
    assert result['failed'] is True
    assert result['changed'] is True
    assert result['msg'].startswith("the tool reported success, but bmc does not run the image's versions")
    assert result['rc'] == 0


def test_a_tool_that_does_not_end_is_stopped(fleet, tmp_path):
    hosts = fleet('good')
    hang = tmp_path / 'hanging-tool'
    hang.write_text('#!/bin/sh\nexec sleep 60\n')
    hang.chmod(0o755)
    result = hosts.module('h1', 'inventory', dict(tool=str(hang), run_timeout=1))
    assert result['failed'] is True
    assert result['msg'] == 'bmc: tolvanex did not end within its run limit and was stopped.'


def test_mini_bmc_and_poller_updates_are_idempotent(fleet):
    hosts = fleet('good', 'good')
    folder = hosts.folder('h1')
    shutil.copy(os.path.join(BOARDS, 'mini-bmc-on-smbus.json'), hosts.board('h1'))
    for name in ('mfwu_231.hex', 'm431_231.hex'):
        shutil.copy(os.path.join(EXAMPLES, name), folder)
    mini = dict(controller='mini_bmc', image=os.path.join(folder, 'mfwu_231.hex'),
                checksum='sha256:' + sha256(os.path.join(folder, 'mfwu_231.hex')),
                firmware_image=os.path.join(folder, 'm431_231.hex'),
                firmware_checksum='sha256:' + sha256(os.path.join(folder, 'm431_231.hex')))
    first = hosts.module('h1', 'update', mini)
    assert (first['changed'], first['plan'], first['after']) == (True, ['Firmware 2.10 -> 2.31'], dict(firmware='2.31'))
    assert hosts.module('h1', 'update', mini)['changed'] is False

    shutil.copy(os.path.join(BOARDS, 'bmc-with-poller.json'), hosts.board('h2'))
    poller = update_args(os.path.join(EXAMPLES, 'moxi_fw.hex'), controller='poller')
    first = hosts.module('h2', 'update', poller)
    assert (first['changed'], first['plan']) == (True, ['Firmware 10 -> 11', 'Boot loader 3 -> 3']), first['msg']
    assert hosts.module('h2', 'update', poller)['changed'] is False
    found = hosts.module('h2', 'inventory', dict(controllers=['poller'], image=poller['image'], image_kind='poller'))
    assert found['ansible_facts']['tolvanex_controllers']['poller']['matches_image'] is True


def test_an_image_for_another_controller_is_refused(fleet):
    hosts = fleet('good')
    hsc_image = os.path.join(BOARDS, 'hsc-firmware.hex')
    result = hosts.module('h1', 'update', update_args(hsc_image))
    assert result['failed'] is True
    assert result['msg'] == 'the image is for the controller at 0xC0, not a bmc'
    assert json.dumps(result['image']['versions']) == json.dumps(dict(boot_block='1.04', op_code='1.12'))


def test_hot_swap_controllers_behind_the_bmc_and_on_the_smbus(fleet):
    hosts = fleet('good', 'good')
    hsc_image = os.path.join(BOARDS, 'hsc-firmware.hex')
    for host, board in (('h1', 'bmc-with-bridged-hscs.json'), ('h2', 'direct-hscs.json')):
        shutil.copy(os.path.join(BOARDS, board), hosts.board(host))
        shutil.copy(hsc_image, hosts.folder(host))
        shutil.copy(os.path.join(BOARDS, 'efs-area.hex'), hosts.folder(host))
    secondary = hosts.module('h1', 'update', update_args(hsc_image, controller='hsc', target='secondary'))
    assert (secondary['changed'], secondary['controller']['name']) == (False, 'hsc:C2'), secondary['msg']
    # The direct link cannot write a Boot Block, so the Op Code alone is written.
    refused = hosts.module('h2', 'update', update_args(hsc_image, controller='direct_hsc', state='forced'))
    assert refused['failed'] is True
    assert refused['msg'] == "a hot-swap controller's Boot Block cannot be written over the direct SMBus link"
    direct = hosts.module('h2', 'update',
                          update_args(hsc_image, controller='direct_hsc', state='forced', areas=['op_code']))
    assert (direct['failed'], direct['changed'], direct['plan']) == (False, True, ['Op Code 1.12 -> 1.12']), direct['msg']
    assert direct['after'] == dict(boot_block='1.04', op_code='1.12')
