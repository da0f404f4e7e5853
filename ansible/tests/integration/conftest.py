"""Fleets of virtual boards for the collection's integration tests (fleet.py).

TOLVANEX_SIM names the tolvanex-sim to run.
"""

import contextlib
import importlib
import io
import json
import os
import sys

import pytest

from ansible.module_utils import basic

from fleet import COLLECTIONS, Fleet

# The modules are run in this process, imported from the collection here.
sys.path.insert(0, COLLECTIONS)


def sim_path():
    path = os.environ.get('TOLVANEX_SIM')
    if not path or not os.access(path, os.X_OK):
        raise RuntimeError('TOLVANEX_SIM must name the tolvanex-sim to test with (got %r)' % path)
    return path


class TestFleet(Fleet):
    """A fleet whose hosts can also run one module of the collection at a time."""

    __test__ = False

    def module(self, host, module, args, check=False, diff=False):
        """Runs a module of the collection for one host, in this process, as Ansible would run it there."""
        self.runs += 1
        scratch = os.path.join(self.root, 'module%d' % self.runs)
        os.makedirs(scratch)
        given = dict(tool=self.sim, board=self.board(host))
        if module == 'update':
            given['log_dir'] = os.path.join(self.folder(host), 'logs')
        given.update(args)
        given.update(_ansible_check_mode=check, _ansible_diff=diff, _ansible_tmpdir=scratch,
                     _ansible_remote_tmp=scratch, _ansible_keep_remote_files=False)
        basic._ANSIBLE_ARGS = json.dumps(dict(ANSIBLE_MODULE_ARGS=given)).encode('utf-8')
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            try:
                importlib.import_module('ansible_collections.tolvanex.firmware.plugins.modules.' + module).main()
            except SystemExit:
                pass
        result = json.loads(printed.getvalue())
        result.setdefault('failed', False)
        result['_output'] = printed.getvalue()
        return result


@pytest.fixture
def fleet(tmp_path):
    def make(*kinds, seeded=False):
        return TestFleet(str(tmp_path), sim_path(), kinds, seeded)
    return make
