# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import csv
import io
import json
import multiprocessing
import os
from unittest import mock

import pytest

from ansible.errors import AnsibleActionFail
from ansible_collections.tolvanex.firmware.plugins.action import rollout_report as report

UPDATED = dict(changed=True, action='upload', controller=dict(name='bmc', kind='bmc', address='0x20'),
               before=dict(op_code='3.20'), after=dict(op_code='3.21'), plan=['Op Code 3.20 -> 3.21'], rc=0,
               msg='updated bmc: Op Code 3.20 -> 3.21', log_path='/var/log/tolvanex/run.log')
FAILED = dict(failed=True, changed=True, action='upload', controller=dict(name='bmc', address='0x20'),
              error=dict(code=5, text='Update failure.'),
              root_error=dict(code=23, text='Verify byte mismatch.', module='rangexfer', line=129), rc=23,
              msg='ERROR 005: Update failure. Root error: ERROR 023: Verify byte mismatch. Exit status 23.',
              log_path='/var/log/tolvanex/run.log')


@pytest.mark.parametrize('stage, result, check_mode, status', [
    ('preflight', dict(action='upload', changed=True), True, 'ready'),
    ('preflight', dict(action='verify'), True, 'ready'),
    ('preflight', dict(action='none'), True, 'current'),
    # A failure before the module ran (a copy that failed) has no action.
    ('preflight', dict(failed=True, msg='Could not find or access image'), False, 'preflight_failed'),
    ('preflight', dict(unreachable=True), False, 'preflight_failed'),
    ('rollout', UPDATED, False, 'updated'),
    ('rollout', dict(UPDATED, action='none', changed=False), False, 'current'),
    ('rollout', dict(action='verify'), False, 'verified'),
    ('rollout', dict(action='upload', changed=True), True, 'planned'),
    ('rollout', dict(action='verify'), True, 'planned'),
    ('rollout', FAILED, False, 'failed'),
])
def test_host_status(stage, result, check_mode, status):
    assert report.host_status(stage, result, check_mode) == status


def test_a_failed_update_is_recorded_with_its_errors_and_logs():
    record = report.make_record('h3', 'rollout', FAILED, False, '/reports/logs/h3/run.log')
    assert record['status'] == 'failed'
    assert (record['error'], record['root_error'], record['rc']) == (
        'ERROR 005: Update failure.', 'ERROR 023: Verify byte mismatch.', 23)
    assert (record['log'], record['remote_log']) == ('/reports/logs/h3/run.log', '/var/log/tolvanex/run.log')


def test_every_host_of_the_play_has_a_row_and_unreached_ones_are_untouched():
    records = {
        'h2': dict(preflight=dict(host='h2', stage='preflight', status='ready'),
                   rollout=dict(host='h2', stage='rollout', status='failed')),
        'h1': dict(preflight=dict(host='h1', stage='preflight', status='ready')),
        'extra': dict(rollout=dict(host='extra', stage='rollout', status='updated')),
    }
    rows = report.summary_rows(records, ['h1', 'h2', 'h3'])
    assert [(row['host'], row['status']) for row in rows] == [
        ('h1', 'ready'), ('h2', 'failed'), ('h3', 'untouched'), ('extra', 'updated')]
    assert report.counts(rows) == dict(ready=1, failed=1, untouched=1, updated=1)


def test_the_csv_flattens_versions_and_plans():
    rows = [report.make_record('h1', 'rollout', UPDATED, False), dict(host='h2', stage='', status='untouched')]
    parsed = list(csv.DictReader(io.StringIO(report.csv_text(rows))))
    assert tuple(parsed[0]) == report.CSV_COLUMNS
    assert (parsed[0]['before'], parsed[0]['after'], parsed[0]['plan']) == (
        'op_code=3.20', 'op_code=3.21', 'Op Code 3.20 -> 3.21')
    assert (parsed[1]['host'], parsed[1]['status'], parsed[1]['rc']) == ('h2', 'untouched', '')


def read_summary(folder):
    with open(os.path.join(folder, 'summary.json')) as stream:
        return json.load(stream)


def test_a_later_stage_replaces_the_earlier_in_the_summary_and_both_are_kept(tmp_path):
    folder = str(tmp_path)
    report.record_and_summarize(folder, report.make_record('h1', 'preflight', dict(action='upload'), True), ['h1'])
    report.record_and_summarize(folder, report.make_record('h1', 'rollout', UPDATED, False), ['h1'])
    assert [row['status'] for row in read_summary(folder)['hosts']] == ['updated']
    with open(os.path.join(folder, 'hosts', 'h1.json')) as stream:
        assert sorted(json.load(stream)['stages']) == ['preflight', 'rollout']


def _record(folder, host, hosts, start):
    start.wait()
    report.record_and_summarize(folder, report.make_record(host, 'rollout', UPDATED, False), hosts)


def test_hosts_recording_at_once_all_reach_the_summary(tmp_path):
    hosts = ['h%02d' % number for number in range(12)]
    # Every fork records the moment the others do, into a report folder still empty.
    start = multiprocessing.Barrier(len(hosts))
    forks = [multiprocessing.Process(target=_record, args=(str(tmp_path), host, hosts, start)) for host in hosts]
    for fork in forks:
        fork.start()
    for fork in forks:
        fork.join(60)
    assert [fork.exitcode for fork in forks] == [0] * len(hosts)
    summary = read_summary(str(tmp_path))
    assert summary['counts'] == dict(updated=len(hosts))
    with open(str(tmp_path / 'summary.csv')) as stream:
        assert len(stream.read().splitlines()) == len(hosts) + 1


def action(args, check_mode=False):
    task = mock.MagicMock(args=args, async_val=0, check_mode=check_mode, diff=False)
    play_context = mock.MagicMock(check_mode=check_mode)
    return report.ActionModule(task, mock.MagicMock(), play_context, mock.MagicMock(), mock.MagicMock(),
                               mock.MagicMock())


def test_a_hosts_folder_made_by_another_fork_meanwhile_is_taken(tmp_path, monkeypatch):
    os.makedirs(str(tmp_path / 'hosts'))
    # As if another fork made the folder right after this one looked for it.
    monkeypatch.setattr(report.os.path, 'isdir', lambda path: False)
    report.record_and_summarize(str(tmp_path), report.make_record('h1', 'rollout', UPDATED, False), ['h1'])
    assert read_summary(str(tmp_path))['counts'] == dict(updated=1)


def test_the_action_records_the_host_it_runs_for(tmp_path):
    folder = str(tmp_path / 'run')
    result = action(dict(report_dir=folder, stage='rollout', result=UPDATED, hosts=['h1', 'h2'])).run(
        task_vars=dict(inventory_hostname='h2'))
    assert result['status'] == 'updated'
    assert result['counts'] == dict(untouched=1, updated=1)
    assert result['summary'] == os.path.join(folder, 'summary.json')


def test_the_action_writes_the_report_in_check_mode_too(tmp_path):
    result = action(dict(report_dir=str(tmp_path), stage='rollout', result=dict(action='upload')), True).run(
        task_vars=dict(inventory_hostname='h1'))
    assert result['status'] == 'planned'
    assert read_summary(str(tmp_path))['counts'] == dict(planned=1)


@pytest.mark.parametrize('args, message', [
    (dict(stage='rollout', result={}), 'report_dir'),
    (dict(report_dir='/tmp/x', stage='deploy', result={}), 'stage'),
    (dict(report_dir='/tmp/x', stage='rollout', result='not a result'), 'result'),
])
def test_the_action_refuses_bad_arguments(args, message):
    with pytest.raises(AnsibleActionFail) as refused:
        action(args).run(task_vars=dict(inventory_hostname='h1'))
    assert message in str(refused.value)
