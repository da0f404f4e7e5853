# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import pytest

from ansible_collections.tolvanex.firmware.plugins.module_utils import output
from ansible_collections.tolvanex.firmware.tests.unit.plugins.module_utils.captured import raw, text


@pytest.mark.parametrize('data, lines', [
    (b'one\ntwo\n', ['one', 'two']),
    # A progress line is overwritten by the next; its closing line stays.
    (b'Uploading 0000\rUploading 0010\rUploaded all  \nnext\n', ['Uploaded all', 'next']),
    # A line that ends in a carriage return still shows its last text.
    (b'Verifying 0000\rVerifying 0010\r\n', ['Verifying 0010']),
    # What a shorter text leaves of the line before, a terminal shows too.
    (b'long progress\rshort\n', ['shortprogress']),
    (b'no line end', ['no line end']),
    (b'', []),
    (b'bad \xff byte\n', [u'bad \ufffd byte']),
])
def test_folding_keeps_what_a_terminal_shows(data, lines):
    assert output.fold_console(data) == lines


@pytest.mark.parametrize('chunk_size', [1, 2, 3, 7, 4096])
def test_folding_does_not_depend_on_where_the_stream_is_cut(tmp_path, chunk_size):
    data = raw('update_drops_writes', 'stderr')
    path = tmp_path / 'stderr'
    path.write_bytes(data)
    assert output.fold_console_file(str(path), chunk_size) == output.fold_console(data)


def test_a_failed_update_folds_to_its_version_lines_and_error():
    lines = output.fold_console(raw('update_drops_writes', 'stderr'))
    assert 'Uploading Op Code from 3.20 to 3.21' in lines
    assert lines[-1] == 'ERROR 005: Update failure.'
    assert not any('\r' in line for line in lines)
    assert len(lines) < 30


INVENTORIES = [
    ('bmc_inventory', dict(subject='controller', address=0x20, absent=False, transfer_mode=False,
                           versions=dict(boot_block='2.10', op_code='3.20', pia='5.05'))),
    ('hsc_inventory', dict(subject='controller', address=0xC0, absent=False, transfer_mode=False,
                           versions=dict(boot_block='1.04', op_code='1.12'))),
    ('hsc_transfer_mode', dict(subject='controller', address=0xC0, absent=False, transfer_mode=True,
                               versions=dict(boot_block='1.04', op_code='1.12'))),
    ('direct_hsc_inventory', dict(subject='controller', address=0xC2, absent=False, transfer_mode=False,
                                  versions=dict(boot_block='1.04', op_code='1.12'))),
    ('hsc_absent', dict(subject='controller', address=0xC4, absent=True, versions={})),
    ('mini_bmc_inventory', dict(subject='controller', address=0x84, absent=False, versions=dict(firmware='2.10'))),
    ('poller_inventory', dict(subject='poller', address=None, versions=dict(firmware='10', boot_loader='3'))),
    ('poller_image', dict(subject='poller_file', file='moxi_fw.hex', versions=dict(firmware='11', boot_loader='3'))),
    ('image_inventory', dict(subject='file', file='bmc-update.hex', address=None,
                             versions=dict(boot_block='2.11', op_code='3.21', pia='5.06'))),
    ('poller_missing', dict(subject=None, versions={})),
    ('no_bmc', dict(subject=None, versions={})),
]


@pytest.mark.parametrize('name, expected', INVENTORIES, ids=[case[0] for case in INVENTORIES])
def test_inventories_as_the_tool_prints_them(name, expected):
    found = output.parse_inventory(output.fold_console(raw(name, 'stdout')))
    for key, value in expected.items():
        assert found[key] == value, key


def test_poller_versions_of_zero_are_left_out_by_the_tool_and_read_as_zero():
    lines = ['*' * 79, 'MOXI Poller Inventory:', 'Boot loader              3', '*' * 79]
    assert output.parse_inventory(lines)['versions'] == dict(firmware='0', boot_loader='3')


def test_an_efs_line_has_a_tab_in_its_label():
    lines = ['Inventory on image.hex', 'Op Code    1.20', 'EFS\t    1.05']
    assert output.parse_inventory(lines)['versions'] == dict(op_code='1.20', efs='1.05')


@pytest.mark.parametrize('name, controllers', [
    ('image_blocks', dict(primary=0x20, secondary=None, acronym='BMC', platform='DEMOBRD')),
    ('hsc_image_blocks', dict(primary=0xC0, secondary=0xC2, acronym='HSC', platform='DEMOBRD')),
])
def test_an_image_names_its_controllers_in_its_boot_block(name, controllers):
    blocks = output.parse_devinfo(text(name, 'dump'))
    assert output.image_controllers(blocks) == controllers


def test_an_image_without_a_boot_block_is_for_its_efs_blocks_controller():
    blocks = output.parse_devinfo('Printing EFSDeviceInfoBlock\n        Primary Address: 0x24\n'
                                  '          Platform Name: DEMOBRD\n')
    assert output.image_controllers(blocks) == dict(primary=0x24, secondary=None, acronym=None, platform='DEMOBRD')
    assert output.image_controllers({}) == dict(primary=None, secondary=None, acronym=None, platform=None)


def test_the_dump_keeps_every_field_of_each_block():
    blocks = output.parse_devinfo(text('image_blocks', 'dump'))
    assert sorted(blocks) == ['BootDeviceInfoBlock', 'OpDeviceInfoBlock', 'PIAHeader']
    assert blocks['OpDeviceInfoBlock']['Minor Version'] == '0x0021'
    assert blocks['PIAHeader']['Platform ID'] == '0x1234'


def test_a_failed_update_ends_with_its_error_and_logs_the_root_cause_last():
    stderr = output.fold_console(raw('update_drops_writes', 'stderr'))
    assert output.final_error(stderr) == dict(code=5, text='Update failure.')
    log = output.parse_error_log(text('update_drops_writes', 'log'))
    assert log['success'] is False
    assert [(e['code'], e['text']) for e in log['errors']] == [(5, 'Update failure.'), (23, 'Verify byte mismatch.')]
    assert log['errors'][-1]['module'] == 'rangexfer'


@pytest.mark.parametrize('name, success, codes', [
    ('update_success', True, []),
    ('bmc_inventory', True, []),
    ('no_bmc', False, [54]),
    # A code without a message of its own is logged all the same.
    ('poller_missing', False, [25, 80]),
])
def test_error_logs(name, success, codes):
    log = output.parse_error_log(text(name, 'log'))
    assert log['success'] is success
    assert [error['code'] for error in log['errors']] == codes


def test_a_log_with_the_success_line_and_an_error_is_no_success():
    log = '*** Sun Dec 13 12:00:00 2026 ***\nSuccessful termination.\nERROR 009: Could not exit FW transfer mode. [fwxfer line 1]\n'
    assert output.parse_error_log(log)['success'] is False


def test_a_successful_run_prints_no_error_line():
    assert output.final_error(output.fold_console(raw('update_success', 'stderr'))) is None


@pytest.mark.parametrize('lower, higher', [
    ('2.10', '2.11'),
    ('3.09', '3.10'),
    ('3.0F', '3.10'),   # fields are hex, as the tool prints them
    ('1.FF', '2.00'),
    ('9', 'A'),
    ('2.5', '2.10'),    # the mini BMC prints 2.5 for minor 05h
])
def test_versions_order_by_their_hex_fields(lower, higher):
    assert output.version_key(lower) < output.version_key(higher)
