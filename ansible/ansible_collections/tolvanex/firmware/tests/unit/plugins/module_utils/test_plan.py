# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import pytest

from ansible_collections.tolvanex.firmware.plugins.module_utils import plan as planning

IMAGE = dict(boot_block='2.11', op_code='3.21', pia='5.06')
HELD = list(IMAGE)


def area_writes(keys):
    return [area for area in planning.area_option(keys)[1] if area in HELD]


def area_plan(state, current, compared=None, allow_downgrade=False, unfinished=False):
    return planning.make_plan(state, IMAGE, current, compared or list(IMAGE), area_writes, allow_downgrade,
                              unfinished)


def steps(plan):
    return [planning.describe(step, plan['action']) for step in plan['steps']]


@pytest.mark.parametrize('current, action, expected', [
    # Everything matches: nothing is written.
    (dict(boot_block='2.11', op_code='3.21', pia='5.06'), 'none', []),
    # The tool writes the PIA with the Op Code, and everything with the Boot Block.
    (dict(boot_block='2.11', op_code='3.20', pia='5.06'), 'upload', ['Op Code 3.20 -> 3.21', 'PIA 5.06 -> 5.06']),
    (dict(boot_block='2.11', op_code='3.21', pia='5.05'), 'upload', ['PIA 5.05 -> 5.06']),
    (dict(boot_block='2.10', op_code='3.21', pia='5.06'), 'upload',
     ['Boot Block 2.10 -> 2.11', 'Op Code 3.21 -> 3.21', 'PIA 5.06 -> 5.06']),
    (dict(boot_block='2.10', op_code='3.20', pia='5.05'), 'upload',
     ['Boot Block 2.10 -> 2.11', 'Op Code 3.20 -> 3.21', 'PIA 5.05 -> 5.06']),
])
def test_current_state_writes_only_what_differs(current, action, expected):
    plan = area_plan('current', current)
    assert plan['action'] == action
    assert steps(plan) == expected


def test_forced_state_writes_even_matching_versions():
    plan = area_plan('forced', dict(IMAGE))
    assert plan['action'] == 'upload'
    assert steps(plan) == ['Boot Block 2.11 -> 2.11', 'Op Code 3.21 -> 3.21', 'PIA 5.06 -> 5.06']


@pytest.mark.parametrize('current, differs', [
    (dict(IMAGE), []),
    (dict(boot_block='2.10', op_code='3.20', pia='5.05'), ['boot_block', 'op_code', 'pia']),
])
def test_verified_state_never_writes(current, differs):
    plan = area_plan('verified', current)
    assert plan['action'] == 'verify'
    assert plan['differs'] == differs
    assert plan['downgrades'] == []
    assert steps(plan)[0] == 'Boot Block %s (image 2.11)' % current['boot_block']


def test_after_an_unfinished_update_matching_versions_prove_nothing():
    plan = area_plan('current', dict(IMAGE), unfinished=True)
    assert plan['action'] == 'upload'
    assert plan['differs'] == []
    assert steps(plan) == ['Boot Block 2.11 -> 2.11', 'Op Code 3.21 -> 3.21', 'PIA 5.06 -> 5.06']
    # A verification only reads, and a lower image is still refused.
    assert area_plan('verified', dict(IMAGE), unfinished=True)['action'] == 'verify'
    with pytest.raises(planning.PlanError):
        area_plan('current', dict(IMAGE, op_code='3.22'), unfinished=True)


def test_only_the_areas_asked_for_decide():
    current = dict(boot_block='2.10', op_code='3.21', pia='5.06')
    assert area_plan('current', current, compared=['op_code', 'pia'])['action'] == 'none'
    assert steps(area_plan('forced', current, compared=['pia'])) == ['PIA 5.06 -> 5.06']


@pytest.mark.parametrize('state', ['current', 'forced'])
def test_a_lower_version_is_refused_unless_allowed(state):
    current = dict(boot_block='2.11', op_code='3.22', pia='5.06')
    with pytest.raises(planning.PlanError) as refused:
        area_plan(state, current)
    assert 'Op Code 3.22 -> 3.21' in str(refused.value)
    allowed = area_plan(state, current, allow_downgrade=True)
    assert [planning.describe(step) for step in allowed['downgrades']] == ['Op Code 3.22 -> 3.21']


def test_minor_fields_are_not_compared_on_their_own():
    # 1.50 -> 2.10 is an upgrade, although the minor goes down.
    image = dict(op_code='2.10')
    plan = planning.make_plan('current', image, dict(op_code='1.50'), ['op_code'], lambda keys: keys, False)
    assert plan['action'] == 'upload'
    assert plan['downgrades'] == []


def test_an_unknown_current_version_counts_as_a_possible_downgrade():
    current = dict(boot_block='2.10', op_code='3.20')  # an HSC-like inventory without a PIA
    with pytest.raises(planning.PlanError) as refused:
        area_plan('current', current)
    assert 'PIA unknown -> 5.06' in str(refused.value)


def test_all_or_nothing_controllers_write_every_version():
    image = dict(firmware='11', boot_loader='3')
    both = list(image)
    plan = planning.make_plan('current', image, dict(firmware='10', boot_loader='3'), both, lambda keys: both, False)
    assert steps(plan) == ['Firmware 10 -> 11', 'Boot loader 3 -> 3']


@pytest.mark.parametrize('image, wanted, selected', [
    (IMAGE, None, ['boot_block', 'op_code', 'pia']),
    (dict(op_code='1.12', boot_block='1.04'), None, ['boot_block', 'op_code']),
    (dict(IMAGE, efs='1.00'), None, ['boot_block', 'op_code', 'pia']),
    (IMAGE, ['pia', 'op_code'], ['op_code', 'pia']),
])
def test_the_areas_compared(image, wanted, selected):
    assert planning.select_areas(image, wanted) == selected


@pytest.mark.parametrize('image, wanted, message', [
    (dict(efs='1.00'), None, 'holds none of the areas'),
    (dict(op_code='1.12'), ['pia'], 'holds no PIA'),
])
def test_areas_an_image_cannot_give(image, wanted, message):
    with pytest.raises(planning.PlanError) as refused:
        planning.select_areas(image, wanted)
    assert message in str(refused.value)


@pytest.mark.parametrize('areas, option', [
    (['pia'], '-pia'),
    (['op_code', 'pia'], '-op'),
    (['pia', 'boot_block'], '-boot'),
])
def test_one_option_covers_the_areas(areas, option):
    assert planning.area_option(areas)[0] == option


def test_matching_looks_at_the_versions_both_sides_know():
    assert planning.matches(IMAGE, dict(IMAGE), list(IMAGE)) is True
    assert planning.matches(IMAGE, dict(boot_block='2.11', op_code='3.20'), list(IMAGE)) is False
    assert planning.matches(IMAGE, dict(boot_block='2.11', op_code='3.21'), list(IMAGE)) is True
    assert planning.matches(IMAGE, dict(firmware='11'), list(IMAGE)) is None


def test_summaries():
    assert planning.plan_summary(area_plan('current', dict(IMAGE))).startswith('the controller runs')
    assert planning.plan_summary(area_plan('current', dict(IMAGE, pia='5.05'))) == 'write PIA 5.05 -> 5.06'
    assert planning.plan_summary(area_plan('verified', dict(IMAGE), compared=['pia'])) == \
        'verify PIA 5.06 (image 5.06) against the image'


def test_an_unknown_state_is_refused():
    with pytest.raises(planning.PlanError):
        area_plan('latest', dict(IMAGE))
