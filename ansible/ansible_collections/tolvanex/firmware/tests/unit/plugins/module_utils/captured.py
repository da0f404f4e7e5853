# -*- coding: utf-8 -*-
# Outputs of tolvanex-sim captured by ansible/tests/capture_fixtures.py.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os

FIXTURES = os.path.join(os.path.dirname(__file__), '..', '..', 'fixtures')


def raw(name, stream):
    with open(os.path.join(FIXTURES, '%s.%s' % (name, stream)), 'rb') as handle:
        return handle.read()


def text(name, stream):
    return raw(name, stream).decode('utf-8')


def status(name):
    return int(text(name, 'status'))
