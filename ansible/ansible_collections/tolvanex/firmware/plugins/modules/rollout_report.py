#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
module: rollout_report
short_description: Record a host's stage of a firmware rollout in the rollout's summary
description:
  - Stores what a stage of the rollout (the pre-flight or the update) did on the current host, on the controller,
    and rebuilds the rollout's C(summary.json) and C(summary.csv) from every host's record. Hosts of the play that
    have no record yet are listed as C(untouched).
  - The summary is rebuilt after every record, so it is complete however the rollout ends.
  - Runs on the controller only. It writes the report in check mode too, since it touches nothing but the report
    folder.
version_added: 1.0.0
author: tolvanex developers (!UNKNOWN)
options:
  report_dir:
    description:
      - The rollout's report folder on the controller; host records go into its C(hosts) folder.
    type: path
    required: true
  stage:
    description:
      - The stage the result belongs to.
    type: str
    required: true
    choices: [preflight, rollout]
  result:
    description:
      - The registered result of M(tolvanex.firmware.update) for the stage, or C(ansible_failed_result) after a
        failure.
    type: dict
    required: true
  hosts:
    description:
      - Every host of the rollout, in the order the summary lists them (usually C(ansible_play_hosts_all)).
    type: list
    elements: str
    default: []
  collected_log:
    description:
      - Where the host's error log was collected to on the controller.
    type: str
  collected_console:
    description:
      - Where the host's console transcript was collected to on the controller.
    type: str
'''

EXAMPLES = r'''
- name: Record the update
  tolvanex.firmware.rollout_report:
    report_dir: /srv/rollouts/20261213T120000
    stage: rollout
    result: "{{ updated }}"
    hosts: "{{ ansible_play_hosts_all }}"
'''

RETURN = r'''
status:
  description: The host's status, C(ready), C(current), C(planned), C(updated), C(verified), C(failed) or
    C(preflight_failed).
  returned: always
  type: str
  sample: updated
summary:
  description: The path of C(summary.json).
  returned: always
  type: str
counts:
  description: How many hosts have each status, C(untouched) included.
  returned: always
  type: dict
  sample: {updated: 3, failed: 1, untouched: 2}
'''
