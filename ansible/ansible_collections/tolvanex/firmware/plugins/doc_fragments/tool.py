# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):
    """The options of every module that runs tolvanex on the managed host."""

    DOCUMENTATION = r'''
options:
  tool:
    description:
      - The tool's name or path. By default C(tolvanex), or C(tolvanex-sim) with I(board).
    type: str
  board:
    description:
      - A board file for tolvanex-sim; the tool then runs on that virtual board.
    type: path
  run_timeout:
    description:
      - Seconds one run of the tool may take before it is stopped.
    type: int
    default: 3600
  transfer_key:
    description:
      - The key that opens firmware-transfer mode (five characters), when the controllers expect another than
        the built-in one. An update needs it, and so does reading a hot-swap controller's Boot Block version.
        Passed in the tool's environment only, never on its command line or in a result.
    type: str
notes:
  - The tool needs root on real hardware; use C(become).
  - Reading a hot-swap controller's Boot Block version puts it into firmware-transfer mode and back.
'''
