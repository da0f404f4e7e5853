# -*- coding: utf-8 -*-
# What an update would do: the image's versions against the controller's, the
# areas the tool writes for them, and whether that lowers any version.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible_collections.tolvanex.firmware.plugins.module_utils.output import (
    VERSION_LABELS, version_key)

STATES = ('current', 'verified', 'forced')

# The tool's area options select downwards: the Boot Block option also writes
# the Op Code and the PIA, the Op Code option also the PIA.
AREA_OPTIONS = (
    ('boot_block', '-boot', ('boot_block', 'op_code', 'pia')),
    ('op_code', '-op', ('op_code', 'pia')),
    ('pia', '-pia', ('pia',)),
)
UPDATABLE_AREAS = tuple(area for area, _option, _writes in AREA_OPTIONS)


class PlanError(Exception):
    """The update cannot be planned: the message says why."""


def area_option(areas):
    """The one area option that covers `areas`, and everything it writes."""
    for area, option, writes in AREA_OPTIONS:
        if area in areas:
            return option, writes
    raise PlanError('no area to write')


def select_areas(image_versions, wanted):
    """The areas an area update compares: those asked for, or all the image holds."""
    held = [area for area in UPDATABLE_AREAS if area in image_versions]
    if not held:
        raise PlanError('the image holds none of the areas an update can compare (%s)'
                        % ', '.join(VERSION_LABELS[area] for area in UPDATABLE_AREAS))
    if not wanted:
        return held
    missing = [area for area in wanted if area not in held]
    if missing:
        raise PlanError('the image holds no %s' % ', '.join(VERSION_LABELS[area] for area in missing))
    return [area for area in held if area in wanted]


def describe(step, action='upload'):
    """One planned step as people read it: "Op Code 3.20 -> 3.21" for a write,
    "Op Code 3.21 (image 3.21)" for a verification."""
    current = step['current'] or 'unknown'
    if action == 'verify':
        return '%s %s (image %s)' % (VERSION_LABELS[step['area']], current, step['image'])
    return '%s %s -> %s' % (VERSION_LABELS[step['area']], current, step['image'])


def make_plan(state, image_versions, current_versions, compared, writes_for, allow_downgrade, unfinished=False):
    """Decides what an update does.

    `compared` are the keys whose versions decide whether anything needs
    writing; `writes_for(keys)` gives what the tool writes when it is asked
    to write `keys` (the tool may write more than asked). The result's
    `action` is 'none', 'upload' or 'verify'; `steps` list every key
    written or verified with both versions, and `differs` the compared keys
    whose versions differ. A write that lowers a version, or whose current
    version is unknown, is refused unless `allow_downgrade`.

    After an update that did not finish (`unfinished`) the versions prove
    nothing: an update that failed part way may have written the blocks that
    carry them and not the rest. Everything compared is written again.
    """
    if state not in STATES:
        raise PlanError('unknown state %r' % (state,))
    differs = [key for key in compared if current_versions.get(key) != image_versions.get(key)]
    if state == 'verified':
        action, keys = 'verify', writes_for(compared)
    elif state == 'forced' or unfinished:
        action, keys = 'upload', writes_for(compared)
    elif differs:
        action, keys = 'upload', writes_for(differs)
    else:
        action, keys = 'none', []
    steps = [dict(area=key, current=current_versions.get(key), image=image_versions[key])
             for key in keys if key in image_versions]
    plan = dict(action=action, steps=steps, differs=differs)
    if action == 'upload':
        lowered = [step for step in steps if _lowers(step)]
        plan['downgrades'] = lowered
        if lowered and not allow_downgrade:
            raise PlanError('refusing to downgrade: %s (allow_downgrade is false)'
                            % ', '.join(describe(step) for step in lowered))
    else:
        plan['downgrades'] = []
    return plan


def _lowers(step):
    if step['current'] is None:
        # Without the current version nothing shows that the image is not older.
        return True
    return version_key(step['image']) < version_key(step['current'])


def matches(image_versions, current_versions, keys):
    """True when the controller runs the image's versions of every key both know."""
    common = [key for key in keys if key in image_versions and key in current_versions]
    if not common:
        return None
    return all(image_versions[key] == current_versions[key] for key in common)


def plan_summary(plan):
    if plan['action'] == 'none':
        return 'the controller runs the image\'s versions; nothing to write'
    steps = ', '.join(describe(step, plan['action']) for step in plan['steps'])
    if plan['action'] == 'verify':
        return 'verify %s against the image' % steps
    return 'write %s' % steps
