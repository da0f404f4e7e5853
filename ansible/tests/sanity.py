#!/usr/bin/env python3
"""The collection's sanity tests, offline.

ansible-test sanity installs pinned versions of its linters into virtual
environments from the Python package index, which this machine cannot reach.
The tests that need no such environment run through ansible-test itself; the
others (pep8, pylint, yamllint, runtime-metadata, validate-modules, ansible-doc,
import) run here
directly, with the Debian packages of their tools and ansible-test's own
configurations, and honour the collection's tests/sanity/ignore file.

    ansible/tests/sanity.py
"""

import glob
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)  # the folder that holds ansible_collections
COLLECTION = os.path.join(ROOT, 'ansible_collections', 'tolvanex', 'firmware')
NAME = 'tolvanex.firmware'
PYTHON = sys.executable
VERSION = '%d.%d' % sys.version_info[:2]

# The tests ansible-test runs in virtual environments of their own; everything else it runs here.
NEEDS_ENVIRONMENT = ('ansible-doc', 'import', 'pep8', 'pylint', 'runtime-metadata', 'validate-modules', 'yamllint')


def ansible_test_root():
    import ansible_test
    return os.path.join(os.path.dirname(ansible_test.__file__), '_util', 'controller', 'sanity')


def run(command, env=None, cwd=COLLECTION):
    done = subprocess.run(command, cwd=cwd, env=dict(os.environ, **(env or {})), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, check=False)
    return done.returncode, done.stdout, done.stderr


def collection_files(*patterns):
    found = set()
    for pattern in patterns:
        found.update(os.path.relpath(path, COLLECTION)
                     for path in glob.glob(os.path.join(COLLECTION, pattern), recursive=True))
    return sorted(path for path in found if not path.startswith('tests/output/'))


def ignored():
    """(path, test:code) pairs of the collection's ignore file."""
    pairs = set()
    path = os.path.join(COLLECTION, 'tests', 'sanity', 'ignore-%s.txt' % '.'.join(ansible_version()[:2]))
    if os.path.exists(path):
        with open(path) as stream:
            for line in stream:
                line = line.split('#', 1)[0].strip()
                if line:
                    file_path, code = line.split(' ')
                    pairs.add((file_path, code))
    return pairs


def ansible_version():
    from ansible.release import __version__
    return __version__.split('.')


def ansible_test_offline(problems):
    listed = run(['ansible-test', 'sanity', '--list-tests'])[1]
    tests = [test for test in listed.split() if test not in NEEDS_ENVIRONMENT]
    command = ['ansible-test', 'sanity', '--local', '--python', VERSION, '--color', 'no']
    for test in tests:
        command += ['--test', test]
    code, out, err = run(command)
    print(out + err)
    if code:
        problems.append('ansible-test sanity (%s)' % ', '.join(tests))


def pep8(problems, sanity):
    with open(os.path.join(sanity, 'pep8', 'current-ignore.txt')) as stream:
        ignores = sorted(line.strip() for line in stream if line.strip() and not line.startswith('#'))
    paths = [os.path.join(COLLECTION, path) for path in collection_files('**/*.py')]
    paths += glob.glob(os.path.join(HERE, '**', '*.py'), recursive=True)
    code, out, err = run([PYTHON, '-m', 'pycodestyle', '--max-line-length', '160', '--config', '/dev/null',
                          '--ignore', ','.join(ignores)] + paths)
    report('pep8', code, out + err, problems)


def pylint(problems, sanity):
    paths = [os.path.join(COLLECTION, path) for path in collection_files('**/*.py')]
    paths += glob.glob(os.path.join(HERE, '**', '*.py'), recursive=True)
    env = dict(PYTHONPATH=os.pathsep.join([os.path.join(sanity, 'pylint', 'plugins'), ROOT,
                                           os.path.join(HERE, 'integration')]),
               ANSIBLE_TEST_MODULES_PATH=os.path.join(COLLECTION, 'plugins', 'modules') + os.sep,
               ANSIBLE_TEST_MODULE_UTILS_PATH=os.path.join(COLLECTION, 'plugins', 'module_utils') + os.sep,
               PYLINTHOME=os.path.join(COLLECTION, 'tests', 'output', 'pylint'))
    code, out, err = run([PYTHON, '-m', 'pylint', '--jobs', '0', '--reports', 'n', '--max-line-length', '160',
                          '--max-complexity', '20', '--rcfile', os.path.join(sanity, 'pylint', 'config', 'collection.cfg'),
                          '--load-plugins', 'deprecated,pylint.extensions.mccabe,string_format,unwanted',
                          '--collection-name', NAME, '--collection-version', collection_version()] + paths, env=env)
    report('pylint', code, out + err, problems)


def yamllint(problems, sanity):
    paths = collection_files('**/*.yml', 'plugins/**/*.py')
    code, out, err = run([PYTHON, os.path.join(sanity, 'yamllint', 'yamllinter.py')] + paths)
    messages = json.loads(out)['messages'] if code == 0 else []
    report('yamllint', code or len(messages), '\n'.join(json.dumps(m) for m in messages) + err, problems)


def runtime_metadata(problems, sanity):
    code, out, err = run([PYTHON, os.path.join(sanity, 'code-smell', 'runtime-metadata.py'), 'meta/runtime.yml'])
    report('runtime-metadata', code or len(out.strip()), out + err, problems)


def validate_modules(problems, sanity):
    paths = collection_files('plugins/modules/*.py')
    code, out, err = run([PYTHON, os.path.join(sanity, 'validate-modules', 'validate.py'), '--format', 'json',
                          '--arg-spec', '--collection', 'ansible_collections/tolvanex/firmware',
                          '--collection-version', collection_version()] + paths,
                         env=dict(PYTHONPATH=ROOT, ANSIBLE_COLLECTIONS_PATH=ROOT))
    skip = ignored()
    errors = []
    for path, found in (json.loads(out).items() if out.strip() else []):
        for error in found['errors'] + found['traces']:
            if (path, 'validate-modules:%s' % error.get('code')) not in skip:
                errors.append('%s: %s' % (path, json.dumps(error)))
    report('validate-modules', len(errors) or (code if not out.strip() else 0), '\n'.join(errors) + err, problems)


def ansible_doc(problems):
    env = dict(ANSIBLE_COLLECTIONS_PATH=ROOT, ANSIBLE_COLLECTIONS_SCAN_SYS_PATH='false', ANSIBLE_NOCOLOR='1')
    for path in collection_files('plugins/modules/*.py'):
        name = '%s.%s' % (NAME, os.path.splitext(os.path.basename(path))[0])
        code, out, err = run(['ansible-doc', '-t', 'module', name], env=env)
        # ansible-test fails on anything written to standard error, warnings included.
        report('ansible-doc %s' % name, code or len(err.strip()), err if err.strip() else '', problems)
    code, out, err = run(['ansible-doc', '-t', 'role', '%s.rollout' % NAME], env=env)
    report('ansible-doc %s.rollout' % NAME, code or len(err.strip()), err, problems)


def imports(problems):
    """Each plugin imports in a fresh interpreter with nothing but the standard library, Ansible and its
    collection loader, as Ansible loads it."""
    loader = ('from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder; '
              '_AnsibleCollectionFinder(paths=[%r])._install(); ' % ROOT)
    for path in collection_files('plugins/modules/*.py', 'plugins/module_utils/*.py', 'plugins/action/*.py'):
        module = 'ansible_collections.%s.%s' % (NAME, os.path.splitext(path)[0].replace(os.sep, '.'))
        code, out, err = run([PYTHON, '-I', '-c', loader + 'import %s' % module])
        report('import %s' % module, code, out + err, problems)


def collection_version():
    with open(os.path.join(COLLECTION, 'galaxy.yml')) as stream:
        for line in stream:
            if line.startswith('version:'):
                return line.split(':', 1)[1].strip()
    raise SystemExit('galaxy.yml has no version')


def report(name, code, text, problems):
    print('%s: %s' % (name, 'ok' if not code else 'FAILED'))
    if code:
        print(text)
        problems.append(name)


def main():
    sanity = ansible_test_root()
    problems = []
    ansible_test_offline(problems)
    pep8(problems, sanity)
    pylint(problems, sanity)
    yamllint(problems, sanity)
    runtime_metadata(problems, sanity)
    validate_modules(problems, sanity)
    ansible_doc(problems)
    imports(problems)
    if problems:
        print('sanity problems: %s' % ', '.join(problems))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
