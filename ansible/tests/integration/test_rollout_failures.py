"""Rollouts on six virtual boards that meet failures: a batch, the pre-flight, the canary."""

from fleet import IMAGE_VERSIONS

BATCHES = [1, 2, 3]  # h1 the canary, then h2 h3, then h4 h5 h6


def test_a_failed_batch_stops_the_rollout_and_a_raised_limit_lets_it_go_on(fleet):
    hosts = fleet('good', 'good', 'drops', 'good', 'good', 'good', seeded=True)
    before = hosts.flashes()
    stopped = hosts.rollout(tolvanex_serial=BATCHES)
    assert stopped.rc != 0
    assert stopped.statuses() == dict(h1='updated', h2='updated', h3='failed', h4='ready', h5='ready', h6='ready')
    failed = stopped.row('h3')
    assert (failed['error'], failed['root_error'], failed['rc']) == (
        'ERROR 005: Update failure.', 'ERROR 023: Verify byte mismatch.', 23)
    assert 'ERROR 005: Update failure. Root error: ERROR 023: Verify byte mismatch. Exit status 23.' in \
        failed['message']
    # The failed host's log and console came back with the report.
    with open(failed['log']) as log:
        assert 'ERROR 023: Verify byte mismatch.' in log.read()
    with open(failed['console']) as console:
        assert 'Verify failed Op Code' in console.read()
    # Earlier batches stay updated; later batches are untouched.
    assert [hosts.versions(host) for host in ('h1', 'h2')] == [IMAGE_VERSIONS] * 2
    assert [hosts.flash(host) for host in ('h4', 'h5', 'h6')] == [before[host] for host in ('h4', 'h5', 'h6')]
    assert stopped.summary()['counts'] == dict(updated=2, failed=1, ready=3)

    # With half of a batch allowed to fail, the rollout goes on past the failed host.
    going_on = hosts.rollout(tolvanex_serial=BATCHES, tolvanex_max_fail_percentage=50)
    assert going_on.rc != 0
    assert going_on.statuses() == dict(h1='current', h2='current', h3='failed', h4='updated', h5='updated',
                                       h6='updated')
    assert all(hosts.versions(host) == IMAGE_VERSIONS for host in ('h4', 'h5', 'h6'))


def test_a_host_without_the_controller_fails_the_preflight_and_nothing_is_written(fleet):
    hosts = fleet('good', 'good', 'good', 'good', 'absent', 'good', seeded=True)
    before = hosts.flashes()
    run = hosts.rollout(tolvanex_serial=BATCHES)
    assert run.rc != 0
    assert hosts.flashes() == before
    assert hosts.flash('h5') is None
    statuses = run.statuses()
    assert statuses.pop('h5') == 'preflight_failed'
    assert set(statuses.values()) == {'ready'}
    assert 'ERROR 054: Could not detect BMC.' in run.row('h5')['message']
    assert 'Update the firmware' not in run.output


def test_a_canary_failure_touches_the_canary_only(fleet):
    hosts = fleet('drops', 'good', 'good', 'good', 'good', 'good', seeded=True)
    before = hosts.flashes()
    run = hosts.rollout(tolvanex_serial=BATCHES)
    assert run.rc != 0
    after = hosts.flashes()
    assert after['h1'] != before['h1']
    assert dict((host, after[host]) for host in hosts.hosts[1:]) == dict((host, before[host]) for host in hosts.hosts[1:])
    assert run.summary()['counts'] == dict(failed=1, ready=5)
