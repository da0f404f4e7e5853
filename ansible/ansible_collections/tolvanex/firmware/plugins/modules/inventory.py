#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: inventory
short_description: Read the firmware versions of a board's management controllers
description:
  - Runs C(tolvanex -ni -i) for each controller asked for and returns, per controller, its address, kind and
    the version of each area, or the numbered error the tool ended with.
  - A controller that was asked for and does not answer fails the task (the tool itself ends such an
    inventory with status 0). The facts of the controllers that answered are returned all the same.
  - With I(image) it also returns the image's versions and, for each controller the image is for, whether
    the controller runs them.
  - Writes nothing; check mode runs the same reads.
  - With I(board) the module drives tolvanex-sim on that board file instead of the hardware.
version_added: 1.0.0
author: tolvanex developers (!UNKNOWN)
extends_documentation_fragment: tolvanex.firmware.tool
options:
  controllers:
    description:
      - The controllers to read, C(bmc) (the BMC at 20h), C(hsc:XX) (a controller behind the BMC at address
        XX, such as a hot-swap controller at C0), C(direct_hsc:XX) (a hot-swap controller on the SMBus of a
        board without a BMC), C(mini_bmc) and C(poller) (the thermal poller behind the BMC).
    type: list
    elements: str
    default: [bmc]
  image:
    description:
      - An image on the managed host to compare the controllers with. For a mini BMC, its boot block file.
    type: path
  image_kind:
    description:
      - What I(image) is. C(area) images (Boot Block, Op Code, PIA) are for the BMC and the controllers behind
        it; C(mini_bmc) and C(poller) images for those controllers.
    type: str
    choices: [area, mini_bmc, poller]
    default: area
  firmware_image:
    description:
      - The mini BMC's firmware file, with I(image_kind=mini_bmc).
    type: path
  image_version:
    description:
      - The version a mini BMC's files bring; by default read from the firmware file's name.
    type: str
  checksum:
    description:
      - When given, the image's digest (C(sha256:HEX), C(sha512:HEX) or 64 hex digits), checked first.
    type: str
'''

EXAMPLES = r'''
- name: Read the BMC and both hot-swap controllers
  tolvanex.firmware.inventory:
    controllers: [bmc, "hsc:C0", "hsc:C2"]
  become: true

- name: Does the BMC run the release image?
  tolvanex.firmware.inventory:
    image: /var/lib/tolvanex/bmc-update.hex
    checksum: sha256:0f1e...c9
  register: found

- ansible.builtin.debug:
    msg: "{{ ansible_facts.tolvanex_controllers.bmc.versions.op_code }}"
'''

RETURN = r'''
ansible_facts:
  description: The controllers' and the image's versions.
  returned: always
  type: complex
  contains:
    tolvanex_controllers:
      description:
        - Per controller asked for, by its name (C(bmc), C(hsc:C0), ...) its kind, its address, whether it
          answered, its versions by area (C(boot_block), C(op_code), C(pia), or C(firmware) and C(boot_loader)),
          whether it was found in firmware-transfer mode, the tool's error and root error when the reading
          failed, and with an image whether the controller runs the image's versions (C(matches_image), null
          when the image is not for it).
      type: dict
      sample:
        bmc: {kind: bmc, address: "0x20", present: true, versions: {boot_block: "2.10", op_code: "3.20",
              pia: "5.05"}, transfer_mode: false, error: null, root_error: null, matches_image: false}
    tolvanex_image:
      description: The image's versions and, for area images, the controllers its Boot Block names.
      type: dict
      returned: with I(image)
      sample: {kind: area, versions: {boot_block: "2.11", op_code: "3.21", pia: "5.06"}, primary: "0x20",
               secondary: null, acronym: BMC, platform: DEMOBRD}
absent:
  description: The controllers asked for that did not answer or could not be read.
  returned: always
  type: list
  elements: str
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.tolvanex.firmware.plugins.module_utils.plan import matches
from ansible_collections.tolvanex.firmware.plugins.module_utils.runner import (
    AREA_KINDS, BMC_ADDRESS, TOOL_ARGUMENTS, Tool, ToolError, check_checksum, find_tool, key_environment, mini_bmc_image,
    parse_controller, read_area_image, read_controller, read_poller_image)


def read_image(tool, params, controllers):
    kind = params['image_kind']
    params['image'] = os.path.abspath(params['image'])
    if kind == 'mini_bmc':
        if not params['firmware_image']:
            raise ToolError('a mini BMC image needs firmware_image')
        return mini_bmc_image(params['image'], params['firmware_image'], params['image_version'])
    if kind == 'poller':
        return read_poller_image(tool, params['image'])
    # The file is read in the mode the controllers are reached in.
    mode = 'direct_hsc' if any(controller['kind'] == 'direct_hsc' for controller in controllers) else 'bmc'
    return read_area_image(tool, mode, params['image'])


def image_is_for(image, controller):
    """Whether the image is written to this controller."""
    if image['kind'] != 'area':
        return controller['kind'] == image['kind']
    if controller['kind'] not in AREA_KINDS:
        return False
    if image['primary'] is None:
        return controller['address'] == BMC_ADDRESS
    return '0x%02X' % controller['address'] in (image['primary'], image['secondary'])


def main():
    module = AnsibleModule(
        argument_spec=dict(
            controllers=dict(type='list', elements='str', default=['bmc']),
            image=dict(type='path'),
            image_kind=dict(type='str', default='area', choices=['area', 'mini_bmc', 'poller']),
            firmware_image=dict(type='path'),
            image_version=dict(type='str'),
            checksum=dict(type='str'),
            **TOOL_ARGUMENTS
        ),
        supports_check_mode=True,
    )
    params = module.params
    facts = dict(tolvanex_controllers={})
    try:
        controllers = [parse_controller(text) for text in params['controllers']]
        if not controllers:
            raise ToolError('no controller asked for')
        tool = Tool(module, find_tool(module, params['tool'], params['board']), params['board'],
                    key_environment(params), params['run_timeout'])
        image = None
        if params['image']:
            if params['checksum']:
                check_checksum(params['image'], params['checksum'])
            image = read_image(tool, params, controllers)
            facts['tolvanex_image'] = image
    except ToolError as exc:
        module.fail_json(msg=str(exc), ansible_facts=facts, absent=[], **exc.details)

    absent = []
    problems = []
    for controller in controllers:
        reading = read_controller(tool, controller)
        name = reading.pop('name')
        if image is not None:
            reading['matches_image'] = (matches(image['versions'], reading['versions'], list(image['versions']))
                                        if reading['present'] and image_is_for(image, controller) else None)
        facts['tolvanex_controllers'][name] = reading
        if not reading['present']:
            absent.append(name)
            problems.append(reading['message'])
    if absent:
        module.fail_json(msg='; '.join(problems), ansible_facts=facts, absent=absent)
    summary = ', '.join('%s %s' % (name, ' '.join('%s=%s' % item for item in sorted(found['versions'].items())))
                        for name, found in facts['tolvanex_controllers'].items())
    module.exit_json(changed=False, msg=summary, ansible_facts=facts, absent=absent)


if __name__ == '__main__':
    main()
