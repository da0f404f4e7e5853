# -*- coding: utf-8 -*-
# Keeps a rollout's per-host summary on the controller: one record per host,
# and summary.json and summary.csv rebuilt from all of them after every
# record, so that the summary is complete however the rollout ends (a batch
# that fails stops the playbook before any later play could write it).

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import csv
import fcntl
import io
import json
import os
import tempfile
import time

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
from ansible.plugins.action import ActionBase
from ansible_collections.tolvanex.firmware.plugins.module_utils.runner import make_folder

STAGES = ('preflight', 'rollout')
CSV_COLUMNS = ('host', 'status', 'stage', 'controller', 'before', 'after', 'plan', 'error', 'root_error', 'rc',
               'message', 'log', 'console', 'remote_log')
UNTOUCHED = 'untouched'

ARGUMENT_SPEC = dict(
    report_dir=dict(type='path', required=True),
    stage=dict(type='str', required=True, choices=list(STAGES)),
    result=dict(type='dict', required=True),
    hosts=dict(type='list', elements='str', default=[]),
    collected_log=dict(type='str'),
    collected_console=dict(type='str'),
)


def host_status(stage, result, check_mode):
    """One word for what happened to a host at a stage of the rollout."""
    if result.get('failed') or result.get('unreachable'):
        return 'preflight_failed' if stage == 'preflight' else 'failed'
    action = result.get('action')
    if action == 'none':
        return 'current'
    if stage == 'preflight':
        return 'ready'
    if action == 'verify':
        return 'verified' if not check_mode else 'planned'
    return 'planned' if check_mode else 'updated'


def _error_text(error):
    if not error:
        return ''
    return 'ERROR %03d: %s' % (error.get('code', 0), error.get('text', ''))


def make_record(host, stage, result, check_mode, collected_log=None, collected_console=None):
    """The facts of one stage of one host, as the summary shows them."""
    controller = result.get('controller') or {}
    return dict(
        host=host,
        stage=stage,
        status=host_status(stage, result, check_mode),
        controller=controller.get('name', ''),
        address=controller.get('address'),
        before=result.get('before') or {},
        after=result.get('after') or {},
        plan=result.get('plan') or [],
        error=_error_text(result.get('error')),
        root_error=_error_text(result.get('root_error')),
        rc=result.get('rc'),
        message=result.get('msg', ''),
        log=collected_log or '',
        console=collected_console or '',
        remote_log=result.get('log_path') or '',
        check_mode=bool(check_mode),
        time=time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime()),
    )


def summary_rows(records, hosts):
    """One row per host: its latest stage, or untouched when it was never reached.

    `records` maps a host to its stages; `hosts` gives the order (the play's
    hosts), and hosts recorded but not listed follow in name order.
    """
    order = list(hosts) + sorted(host for host in records if host not in hosts)
    rows = []
    for host in order:
        stages = records.get(host, {})
        latest = stages.get('rollout') or stages.get('preflight')
        rows.append(dict(latest) if latest else dict(host=host, stage='', status=UNTOUCHED))
    return rows


def _versions_text(versions):
    return ' '.join('%s=%s' % item for item in sorted(versions.items()))


def csv_text(rows):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator='\n')
    writer.writerow(CSV_COLUMNS)
    for row in rows:
        flat = dict(row, before=_versions_text(row.get('before') or {}), after=_versions_text(row.get('after') or {}),
                    plan='; '.join(row.get('plan') or []))
        writer.writerow(['' if flat.get(column) is None else flat.get(column, '') for column in CSV_COLUMNS])
    return out.getvalue()


def counts(rows):
    found = {}
    for row in rows:
        found[row['status']] = found.get(row['status'], 0) + 1
    return found


def _write_atomically(path, text):
    folder = os.path.dirname(path)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix='.tmp-')
    try:
        with os.fdopen(handle, 'w') as stream:
            stream.write(text)
        os.rename(temporary, path)
    except Exception:
        os.unlink(temporary)
        raise


def record_and_summarize(report_dir, record, hosts):
    """Stores the host's record and rebuilds the summary, under a lock shared by every fork."""
    records_dir = os.path.join(report_dir, 'hosts')
    make_folder(records_dir)
    with open(os.path.join(report_dir, '.lock'), 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        records = {}
        for name in sorted(os.listdir(records_dir)):
            if name.endswith('.json'):
                with open(os.path.join(records_dir, name)) as stream:
                    stages = json.load(stream)
                records[stages['host']] = stages['stages']
        stages = records.setdefault(record['host'], {})
        stages[record['stage']] = record
        _write_atomically(os.path.join(records_dir, '%s.json' % record['host'].replace(os.sep, '_')),
                          json.dumps(dict(host=record['host'], stages=stages), indent=2, sort_keys=True))
        rows = summary_rows(records, hosts)
        summary = dict(generated=time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime()), counts=counts(rows),
                       hosts=rows)
        _write_atomically(os.path.join(report_dir, 'summary.json'), json.dumps(summary, indent=2, sort_keys=True))
        _write_atomically(os.path.join(report_dir, 'summary.csv'), csv_text(rows))
    return rows


class ActionModule(ActionBase):
    """Records a host's stage on the controller; it writes the report in check mode too."""

    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        validation = ArgumentSpecValidator(ARGUMENT_SPEC).validate(self._task.args)
        if validation.error_messages:
            raise AnsibleActionFail('rollout_report: %s' % '; '.join(validation.error_messages))
        args = validation.validated_parameters
        host = task_vars['inventory_hostname']
        record = make_record(host, args['stage'], args['result'], self._play_context.check_mode,
                             args['collected_log'], args['collected_console'])
        rows = record_and_summarize(args['report_dir'], record, args['hosts'])
        result.update(changed=False, status=record['status'], summary=os.path.join(args['report_dir'], 'summary.json'),
                      counts=counts(rows))
        return result
