"""The rollout playbook on six hosts, each on its own virtual board."""

import glob
import os

from fleet import IMAGE_VERSIONS, INSTALLED_VERSIONS, TRANSFER_KEY

BATCHES = [1, 2, 3]  # h1 the canary, then h2 h3, then h4 h5 h6


def test_a_rollout_updates_every_host_and_a_second_run_changes_nothing(fleet):
    # The boards expect a transfer key of their own, which the inventory gives.
    hosts = fleet('keyed', 'keyed', 'keyed', 'keyed', 'keyed', 'keyed')
    first = hosts.rollout(tolvanex_serial=BATCHES)
    assert first.rc == 0, first.output
    assert TRANSFER_KEY not in first.output
    for name in glob.glob(os.path.join(first.report_dir(), '**', '*'), recursive=True):
        if os.path.isfile(name):
            with open(name) as kept:
                assert TRANSFER_KEY not in kept.read(), name
    assert set(first.statuses().values()) == {'updated'}
    for host in hosts.hosts:
        assert hosts.versions(host) == IMAGE_VERSIONS
        row = first.row(host)
        assert row['plan'] == ['Boot Block 2.10 -> 2.11', 'Op Code 3.20 -> 3.21', 'PIA 5.05 -> 5.06']
        assert row['after'] == IMAGE_VERSIONS
        assert os.path.exists(row['remote_log'])
    # The batches ran in order: the canary before everyone else.
    rollout = first.output[first.output.index('PLAY [Roll out in batches]'):]
    assert rollout.index('changed: [h1]') < rollout.index('changed: [h2]') < rollout.index('changed: [h4]')

    updated = hosts.flashes()
    second = hosts.rollout(tolvanex_serial=BATCHES)
    assert second.rc == 0, second.output
    assert set(second.statuses().values()) == {'current'}
    recap = second.recap()
    assert all(recap[host][1] == 0 for host in hosts.hosts), recap
    assert hosts.flashes() == updated

    verified = hosts.rollout(tolvanex_serial=BATCHES, tolvanex_state='verified')
    assert verified.rc == 0, verified.output
    assert set(verified.statuses().values()) == {'verified'}
    assert hosts.flashes() == updated


def test_check_mode_plans_every_host_and_leaves_every_flash_byte_identical(fleet):
    hosts = fleet('good', 'good', 'good', 'good', 'good', 'good', seeded=True)
    before = hosts.flashes()
    run = hosts.rollout(check=True, diff=True, tolvanex_serial=BATCHES)
    assert run.rc == 0, run.output
    assert hosts.flashes() == before
    assert set(run.statuses().values()) == {'planned'}
    assert run.row('h5')['plan'] == ['Boot Block 2.10 -> 2.11', 'Op Code 3.20 -> 3.21', 'PIA 5.05 -> 5.06']
    assert '-Op Code    3.20\n' in run.output and '+Op Code    3.21\n' in run.output
    assert all(hosts.versions(host) == INSTALLED_VERSIONS for host in hosts.hosts)


def test_a_verification_of_boards_not_yet_updated_fails_and_writes_nothing(fleet):
    hosts = fleet('good', 'good', seeded=True)
    before = hosts.flashes()
    run = hosts.rollout(tolvanex_serial=[1], tolvanex_state='verified', tolvanex_max_fail_percentage=100)
    assert run.rc != 0
    assert hosts.flashes() == before
    row = run.row('h1')
    assert (row['status'], row['error'], row['root_error']) == (
        'failed', 'ERROR 006: Verify failure.', 'ERROR 023: Verify byte mismatch.')
