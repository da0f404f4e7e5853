#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: update
short_description: Bring a management controller's firmware to an image's versions, only when they differ
description:
  - Reads the versions an image holds and the versions the controller runs, and writes the image with
    tolvanex only when they differ (C(state=current)). A controller that already runs the image's versions
    is left alone and the task reports no change.
  - The image's checksum is checked before anything else. An update that would lower any version is
    refused unless I(allow_downgrade) is set.
  - The tool runs non-interactively with an error log. After an update the controller is read again, and
    the task fails unless it reports the image's versions.
  - On failure the message is the tool's final C(ERROR NNN) line with the root error of its log, the exit
    status and the path of the log kept on the host. The tool's progress output is never returned; a
    folded transcript is kept beside the log.
  - Check mode and diff mode show the plan (for example C(Op Code 3.20 -> 3.21)) and write nothing.
  - Long updates can run with C(async) and C(poll).
  - With I(board) the same module drives tolvanex-sim on that board file instead of the hardware.
version_added: 1.0.0
author: tolvanex developers (!UNKNOWN)
extends_documentation_fragment: tolvanex.firmware.tool
options:
  image:
    description:
      - The firmware image on the managed host. For a mini BMC, its boot block file.
    type: path
    required: true
  checksum:
    description:
      - The image's digest, C(sha256:HEX), C(sha512:HEX) or 64 hex digits (SHA-256).
    type: str
    required: true
  controller:
    description:
      - The kind of controller the image is for. C(bmc) is the BMC at 20h, C(hsc) a controller behind the
        BMC (its address is the one the image names), C(direct_hsc) a hot-swap controller on the SMBus
        without a BMC, C(mini_bmc) a board's mini BMC and C(poller) the thermal poller behind the BMC.
    type: str
    choices: [bmc, hsc, direct_hsc, mini_bmc, poller]
    default: bmc
  target:
    description:
      - Which of the controllers the image's Boot Block names is written.
    type: str
    choices: [primary, secondary]
    default: primary
  areas:
    description:
      - The areas whose versions are compared (C(bmc), C(hsc), C(direct_hsc)). By default every area the
        image holds. The tool writes the Op Code and the PIA with the Boot Block, and the PIA with the Op Code;
        the plan lists every area written.
    type: list
    elements: str
    choices: [boot_block, op_code, pia]
  firmware_image:
    description:
      - The mini BMC's firmware file, in the same folder as I(image).
    type: path
  firmware_checksum:
    description:
      - The digest of I(firmware_image), in the form of I(checksum).
    type: str
  image_version:
    description:
      - The firmware version a mini BMC's files bring, for example C(2.31). By default it is read from the
        firmware file's name (C(m431_231.hex) is 2.31).
    type: str
  state:
    description:
      - C(current) writes only when the versions differ, C(forced) writes whatever the versions are, and
        C(verified) compares the controller's flash with the image and never writes. The mini BMC and the
        poller cannot be read back, so C(verified) compares their versions only.
    type: str
    choices: [current, verified, forced]
    default: current
  allow_downgrade:
    description:
      - Write even when an area's version would go down, or the controller's version of it is unknown.
    type: bool
    default: false
  log_dir:
    description:
      - Where the error log and the console transcript of every update and verification are kept.
    type: path
    default: /var/log/tolvanex
  state_dir:
    description:
      - Where the module remembers an update that did not finish, so that the next run writes the image again
        even if the versions match (a failed update may have written the blocks that carry them). By default
        C(/var/lib/tolvanex), or the board file's folder with I(board).
    type: path
  settle_timeout:
    description:
      - Seconds the controller has, after an update, to report the image's versions.
    type: int
    default: 300
  settle_interval:
    description:
      - Seconds between two readings of a controller that does not report the image's versions yet.
    type: int
    default: 10
  confirmation:
    description:
      - The confirmation characters of a settings restoration (three). Passed in the environment only.
    type: str
  update_mode_code:
    description:
      - The mini BMC's update mode code (four hex digits). Passed in the environment only.
    type: str
'''

EXAMPLES = r'''
- name: Bring the BMC to the release image
  tolvanex.firmware.update:
    image: /var/lib/tolvanex/bmc-update.hex
    checksum: sha256:0f1e...c9
  become: true
  async: 4200
  poll: 15

- name: Show what an update would write
  tolvanex.firmware.update:
    image: /var/lib/tolvanex/bmc-update.hex
    checksum: sha256:0f1e...c9
  check_mode: true
  diff: true
  register: plan

- name: Verify the flash against the image without writing
  tolvanex.firmware.update:
    image: /var/lib/tolvanex/bmc-update.hex
    checksum: sha256:0f1e...c9
    state: verified

- name: The mini BMC of a board without a BMC
  tolvanex.firmware.update:
    controller: mini_bmc
    image: /var/lib/tolvanex/mfwu_231.hex
    checksum: sha256:5d2a...01
    firmware_image: /var/lib/tolvanex/m431_231.hex
    firmware_checksum: sha256:77b0...e4
'''

RETURN = r'''
controller:
  description: The controller updated, its kind and address.
  returned: always when the image could be read
  type: dict
  sample: {name: bmc, kind: bmc, address: "0x20"}
image:
  description: The image's versions and, for area images, the controllers it names.
  returned: always when the image could be read
  type: dict
  sample: {path: /var/lib/tolvanex/bmc-update.hex, kind: area, versions: {boot_block: "2.11", op_code: "3.21"}}
before:
  description: The versions the controller ran before.
  returned: when the controller answered
  type: dict
  sample: {boot_block: "2.10", op_code: "3.20", pia: "5.05"}
after:
  description: The versions the controller runs after the update, as read back.
  returned: after an update
  type: dict
  sample: {boot_block: "2.11", op_code: "3.21", pia: "5.06"}
plan:
  description: Every area written (or verified) with the controller's and the image's version.
  returned: when the controller answered
  type: list
  elements: str
  sample: ["Boot Block 2.10 -> 2.11", "Op Code 3.20 -> 3.21", "PIA 5.05 -> 5.06"]
action:
  description: What the task did or would do, C(none), C(upload) or C(verify).
  returned: when the controller answered
  type: str
  sample: upload
error:
  description: The error the tool reported last (its final C(ERROR NNN) line).
  returned: on failure of the tool
  type: dict
  sample: {code: 5, text: Update failure.}
root_error:
  description: The earliest error of the tool's log, the cause of the failure.
  returned: on failure of the tool
  type: dict
  sample: {code: 23, text: Verify byte mismatch., module: rangexfer, line: 129}
errors:
  description: Every error of the tool's log, most recent first.
  returned: on failure of the tool
  type: list
  elements: dict
unfinished:
  description: The update of this controller that did not finish before (its image, error and log), which makes
    this run write the image again even if the versions match.
  returned: when an earlier update did not finish
  type: dict
rc:
  description: The tool's exit status (with an error log, the number of the root error).
  returned: when the tool ran
  type: int
  sample: 23
log_path:
  description: The tool's error log, kept on the host.
  returned: when an update or verification ran
  type: str
console_path:
  description: The run's console transcript with the progress lines folded, kept on the host.
  returned: when an update or verification ran
  type: str
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tolvanex.firmware.plugins.module_utils.output import VERSION_LABELS
from ansible_collections.tolvanex.firmware.plugins.module_utils.plan import (
    PlanError, area_option, describe, make_plan, plan_summary, select_areas)
from ansible_collections.tolvanex.firmware.plugins.module_utils.runner import (
    AREA_KINDS, BMC_ADDRESS, MINI_BMC_ADDRESS, MODE_OPTIONS, TOOL_ARGUMENTS, Tool, ToolError, UnfinishedUpdate,
    check_checksum, failure_message, find_tool, hex_address, key_environment, log_base, mini_bmc_image, outcome_details,
    read_area_image, read_controller, read_poller_image, wait_for_versions)


def _area_job(tool, params, image):
    """Image, controller and tool arguments of a BMC or hot-swap controller update."""
    kind = params['controller']
    info = read_area_image(tool, kind, image)
    compared = select_areas(info['versions'], params['areas'])
    if info['primary'] is None:
        address = BMC_ADDRESS  # a PIA alone is always the BMC's
    else:
        address = info[params['target']]
        if address is None:
            raise ToolError('the image names no %s controller' % params['target'], image=info)
        address = int(address, 16)
    if (kind == 'bmc') != (address == BMC_ADDRESS):
        raise ToolError('the image is for the controller at %s, not a %s' % (hex_address(address), kind), image=info)
    held = [area for area in info['versions'] if area in ('boot_block', 'op_code', 'pia')]
    mode = MODE_OPTIONS[kind]
    target = '-' + params['target']

    def writes_for(areas):
        return [area for area in area_option(areas)[1] if area in held]

    def arguments(action, steps):
        option = area_option([step['area'] for step in steps])[0]
        if kind == 'direct_hsc' and option == '-boot':
            raise ToolError('a hot-swap controller\'s Boot Block cannot be written over the direct SMBus link')
        verb = '-upload' if action == 'upload' else '-verify'
        return mode + ['-ni', verb, option, target, image]

    name = 'bmc' if kind == 'bmc' else '%s:%02X' % (kind, address)
    return dict(info=info, controller=dict(name=name, kind=kind, address=address), compared=compared,
                writes_for=writes_for, arguments=arguments, cwd=None)


def _mini_bmc_job(tool, params, image):
    info = mini_bmc_image(image, params['firmware_image'], params['image_version'])
    folder = os.path.dirname(image)

    def arguments(action, steps):
        return ['-ni', '-u', os.path.basename(image), os.path.basename(info['firmware_path'])]

    return dict(info=info, controller=dict(name='mini_bmc', kind='mini_bmc', address=MINI_BMC_ADDRESS), compared=['firmware'],
                writes_for=lambda keys: ['firmware'], arguments=arguments, cwd=folder)


def _poller_job(tool, params, image):
    info = read_poller_image(tool, image)

    def arguments(action, steps):
        return ['-moxi', '-ni', '-u', image]

    both = ['firmware', 'boot_loader']
    return dict(info=info, controller=dict(name='poller', kind='poller', address=None), compared=both,
                writes_for=lambda keys: both, arguments=arguments, cwd=None)


def _versions_text(title, versions, order):
    lines = ['%s' % title] + ['%-11s%s' % (VERSION_LABELS[key], versions[key]) for key in order if key in versions]
    return '\n'.join(lines) + '\n'


def _diff(controller, before, plan):
    after = dict(before)
    for step in plan['steps']:
        after[step['area']] = step['image']
    order = [key for key in VERSION_LABELS if key in after]
    title = '%s %s' % (controller['name'], hex_address(controller['address']) or '')
    return dict(before=_versions_text(title.strip(), before, order), after=_versions_text(title.strip(), after, order),
                before_header='%s now' % controller['name'], after_header='%s after the update' % controller['name'])


def run_update(module):
    params = module.params
    result = dict(changed=False)
    image = os.path.abspath(params['image'])
    if not os.path.isfile(image):
        raise ToolError('the image %s does not exist on this host' % image)
    check_checksum(image, params['checksum'])
    if params['controller'] == 'mini_bmc':
        firmware = os.path.abspath(params['firmware_image'])
        if not os.path.isfile(firmware):
            raise ToolError('the firmware image %s does not exist on this host' % firmware)
        check_checksum(firmware, params['firmware_checksum'], 'firmware image')
        params['firmware_image'] = firmware
    tool = Tool(module, find_tool(module, params['tool'], params['board']), params['board'],
                key_environment(params), params['run_timeout'])

    build = {'mini_bmc': _mini_bmc_job, 'poller': _poller_job}.get(params['controller'], _area_job)
    job = build(tool, params, image)
    controller = job['controller']
    result.update(controller=dict(name=controller['name'], kind=controller['kind'], address=hex_address(controller['address'])),
                  image=job['info'])
    if params['controller'] in AREA_KINDS and 'efs' in job['info']['versions']:
        module.warn('the image\'s EFS area is left alone: its version cannot be compared with the controller\'s')

    current = read_controller(tool, controller)
    if not current['present']:
        raise ToolError(current['message'], controller=result['controller'], image=job['info'],
                        error=current['error'], root_error=current['root_error'], rc=current.get('rc'))
    result['before'] = current['versions']
    job['unfinished'] = UnfinishedUpdate(params['state_dir'], params['board'], controller['name'])
    unfinished = job['unfinished'].read()
    if unfinished:
        result['unfinished'] = unfinished
    try:
        plan = make_plan(params['state'], job['info']['versions'], current['versions'], job['compared'],
                         job['writes_for'], params['allow_downgrade'], unfinished is not None)
    except PlanError as exc:
        raise ToolError('%s: %s' % (controller['name'], exc), **result)
    result.update(action=plan['action'], plan=[describe(step, plan['action']) for step in plan['steps']])
    job['why'] = (' again: its last update did not finish (%s)' % unfinished.get('error', job['unfinished'].path)
                  if unfinished and plan['action'] == 'upload' and not plan['differs'] else '')
    if plan['action'] == 'upload' and module._diff:
        result['diff'] = _diff(controller, current['versions'], plan)
    if plan['action'] != 'none':
        # Built now, so that check mode meets what the real run would refuse.
        job['argv'] = job['arguments'](plan['action'], plan['steps'])

    if plan['action'] == 'none':
        module.exit_json(msg='%s already runs the image\'s versions' % controller['name'], **result)
    if module.check_mode:
        result['changed'] = plan['action'] == 'upload'
        module.exit_json(msg='would %s%s' % (plan_summary(plan), job['why']), **result)
    if plan['action'] == 'verify':
        return verify(module, tool, job, plan, result)
    return update(module, tool, job, plan, result)


def verify(module, tool, job, plan, result):
    controller = job['controller']
    if controller['kind'] not in AREA_KINDS:
        # Neither the mini BMC nor the poller can be read back: their versions are all there is.
        if plan['differs']:
            module.fail_json(msg='%s runs %s, not the image\'s versions (compared by version only)'
                             % (controller['name'], ', '.join(result['plan'])),
                             **result)
        module.exit_json(msg='%s runs the image\'s versions (compared by version only)' % controller['name'],
                         verified_by='versions', **result)
    keep = log_base(module.params['log_dir'], controller['name'], 'verify')
    outcome = tool.run(job['argv'], cwd=job['cwd'], keep_as=keep)
    result.update(outcome_details(outcome))
    if not outcome['ok']:
        module.fail_json(msg=failure_message(outcome, outcome.get('log_path')), **result)
    # The flash holds the image: whatever an earlier update left is settled.
    job['unfinished'].forget()
    module.exit_json(msg='the flash of %s matches the image (%s)' % (controller['name'], ', '.join(result['plan'])),
                     verified_by='flash', **result)


def update(module, tool, job, plan, result):
    controller = job['controller']
    params = module.params
    keep = log_base(params['log_dir'], controller['name'], 'update')
    outcome = tool.run(job['argv'], cwd=job['cwd'], keep_as=keep)
    result.update(outcome_details(outcome))
    result['changed'] = True  # the tool may have written some of the flash even when it failed
    unfinished = dict(image=job['info']['path'], checksum=params['checksum'], log_path=outcome.get('log_path'))
    if not outcome['ok']:
        job['unfinished'].remember(dict(unfinished, error=outcome['message']))
        module.fail_json(msg=failure_message(outcome, outcome.get('log_path')), **result)
    written = [step['area'] for step in plan['steps']]
    reading, settled = wait_for_versions(tool, controller, written, job['info']['versions'], params['settle_timeout'],
                                         params['settle_interval'])
    result['after'] = reading['versions']
    if not settled:
        job['unfinished'].remember(dict(unfinished, error='the versions read back are not the image\'s'))
        seen = ', '.join('%s %s' % (VERSION_LABELS[key], reading['versions'].get(key, 'unknown'))
                         for key in written) if reading['present'] else reading['message']
        module.fail_json(msg='the tool reported success, but %s does not run the image\'s versions '
                             'within %d s: %s; log %s'
                         % (controller['name'], params['settle_timeout'], seen, outcome.get('log_path')), **result)
    job['unfinished'].forget()
    module.exit_json(msg='updated %s: %s%s' % (controller['name'], ', '.join(result['plan']), job['why']), **result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            image=dict(type='path', required=True),
            checksum=dict(type='str', required=True),
            controller=dict(type='str', default='bmc', choices=['bmc', 'hsc', 'direct_hsc', 'mini_bmc', 'poller']),
            target=dict(type='str', default='primary', choices=['primary', 'secondary']),
            areas=dict(type='list', elements='str', choices=['boot_block', 'op_code', 'pia']),
            firmware_image=dict(type='path'),
            firmware_checksum=dict(type='str'),
            image_version=dict(type='str'),
            state=dict(type='str', default='current', choices=['current', 'verified', 'forced']),
            allow_downgrade=dict(type='bool', default=False),
            log_dir=dict(type='path', default='/var/log/tolvanex'),
            state_dir=dict(type='path'),
            settle_timeout=dict(type='int', default=300),
            settle_interval=dict(type='int', default=10),
            confirmation=dict(type='str', no_log=True),
            update_mode_code=dict(type='str', no_log=True),
            **TOOL_ARGUMENTS
        ),
        required_if=[('controller', 'mini_bmc', ('firmware_image', 'firmware_checksum'))],
        supports_check_mode=True,
    )
    try:
        run_update(module)
    except (ToolError, PlanError) as exc:
        module.fail_json(msg=str(exc), **getattr(exc, 'details', {}))


if __name__ == '__main__':
    main()
