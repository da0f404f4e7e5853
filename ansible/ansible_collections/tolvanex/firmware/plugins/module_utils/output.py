# -*- coding: utf-8 -*-
# Reading what tolvanex prints: its console streams, inventories, information
# dumps and error logs. Pure functions over text, so that every decision the
# modules take can be tested on captured output.

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import re

# The areas an inventory names, in the order the tool prints them, with the
# labels of its version lines. The mini BMC and the thermal poller report a
# firmware version (the poller also its boot loader) instead of areas.
AREA_LABELS = (
    ('boot_block', 'Boot Block'),
    ('op_code', 'Op Code'),
    ('pia', 'PIA'),
    ('efs', 'EFS'),
)
VERSION_LABELS = dict(AREA_LABELS, firmware='Firmware', boot_loader='Boot loader')

_AREA_BY_LABEL = dict((label, key) for key, label in AREA_LABELS)
_AREA_LINE = re.compile(r'^(Boot Block|Op Code|PIA|EFS)\s+([0-9A-F]+\.[0-9A-F]+)$')
_MINI_LINE = re.compile(r'^Firmware Version ([0-9A-F]+\.[0-9A-F]+)$')
_POLLER_FIRMWARE_LINE = re.compile(r'^Firmware Version\s+([0-9a-fA-F]+)$')
_POLLER_LOADER_LINE = re.compile(r'^Boot loader\s+([0-9a-fA-F]+)$')
_ON_ADDRESS = re.compile(r'^Inventory on address 0x([0-9A-Fa-f]{2})$')
_ON_FILE = re.compile(r'^Inventory on (.+)$')
_POLLER_ON_FILE = re.compile(r'^MOXI Poller Inventory in (.+):$')
_NO_ANSWER = re.compile(r'^Could not communicate with device at address 0x([0-9A-Fa-f]{2})$')
_FINAL_ERROR = re.compile(r'^ERROR (\d{3}): (.*)$')
_LOG_ERROR = re.compile(r'^ERROR (\d+): (.*) \[(.*) line (-?\d+)\]$')

SUCCESS_TEXT = 'Successful termination.'
LOG_UNWRITABLE_TEXT = 'Could not write to error file.'
TRANSFER_MODE_TEXT = 'The device is in fw transfer mode.'


class ConsoleFolder:
    """Turns a console stream into the lines a terminal would end up showing.

    Progress lines end in a carriage return and are overwritten by the next
    one; an update prints tens of thousands of them. A carriage return moves
    back to the start of the line and what follows overwrites it, as on a
    terminal. The stream is taken in chunks, so that a run's progress never
    has to sit in memory whole.
    """

    def __init__(self):
        self._lines = []
        self._current = bytearray()
        self._column = 0

    def feed(self, chunk):
        start = 0
        while start < len(chunk):
            newline = chunk.find(b'\n', start)
            end = len(chunk) if newline < 0 else newline
            for index, piece in enumerate(chunk[start:end].split(b'\r')):
                if index:
                    self._column = 0
                self._current[self._column:self._column + len(piece)] = piece
                self._column += len(piece)
            if newline < 0:
                break
            self._finish_line()
            start = newline + 1

    def _finish_line(self):
        self._lines.append(self._current.decode('utf-8', 'replace').rstrip())
        self._current = bytearray()
        self._column = 0

    def lines(self):
        """The folded lines; a last line without its line end counts too."""
        if self._current:
            self._finish_line()
        return list(self._lines)


def fold_console(data):
    folder = ConsoleFolder()
    folder.feed(data)
    return folder.lines()


def fold_console_file(path, chunk_size=65536):
    folder = ConsoleFolder()
    with open(path, 'rb') as stream:
        while True:
            chunk = stream.read(chunk_size)
            if not chunk:
                break
            folder.feed(chunk)
    return folder.lines()


def version_key(text):
    """Orders versions as the tool prints them: hex fields joined by dots."""
    return tuple(int(part, 16) for part in text.split('.'))


def parse_inventory(lines):
    """Reads one inventory from the tool's standard output.

    The result names what was inventoried (`subject`: controller, file,
    poller or poller_file), the controller's address, its versions by area,
    whether it did not answer (`absent`) and whether it was found in
    firmware-transfer mode. A controller that does not answer is not an
    error to the tool (it ends with status 0); the caller decides.
    """
    result = dict(subject=None, address=None, file=None, versions={}, absent=False, transfer_mode=False)
    for line in lines:
        match = _ON_ADDRESS.match(line)
        if match:
            result.update(subject='controller', address=int(match.group(1), 16))
            continue
        match = _NO_ANSWER.match(line)
        if match:
            result.update(subject='controller', address=int(match.group(1), 16), absent=True)
            continue
        if line == 'MOXI Poller Inventory:':
            result['subject'] = 'poller'
            continue
        match = _POLLER_ON_FILE.match(line)
        if match:
            result.update(subject='poller_file', file=match.group(1))
            continue
        if line == TRANSFER_MODE_TEXT:
            result['transfer_mode'] = True
            continue
        match = _AREA_LINE.match(line)
        if match:
            result['versions'][_AREA_BY_LABEL[match.group(1)]] = match.group(2)
            continue
        if result['subject'] in ('poller', 'poller_file'):
            _read_poller_line(line, result['versions'])
            continue
        match = _MINI_LINE.match(line)
        if match:
            result['versions']['firmware'] = match.group(1)
            continue
        match = _ON_FILE.match(line)
        if match:
            result.update(subject='file', file=match.group(1))
    if result['subject'] in ('poller', 'poller_file'):
        # The poller's lines are left out when a version is 0.
        for key in ('firmware', 'boot_loader'):
            result['versions'].setdefault(key, '0')
    return result


def _read_poller_line(line, versions):
    for key, pattern in (('firmware', _POLLER_FIRMWARE_LINE), ('boot_loader', _POLLER_LOADER_LINE)):
        match = pattern.match(line)
        if match:
            versions[key] = match.group(1).lower()


def parse_devinfo(text):
    """Reads an information dump: the fields of each block, by block name."""
    blocks = {}
    fields = None
    for line in text.splitlines():
        if line.startswith('Printing '):
            fields = blocks.setdefault(line[len('Printing '):].strip(), {})
            continue
        if fields is None or ':' not in line:
            continue
        name, value = line.split(':', 1)
        fields[name.strip()] = value.strip()
    return blocks


def image_controllers(blocks):
    """The controllers an image's information blocks name.

    The Boot Block names the primary and secondary controller (a secondary of
    0 means none); an image without one but with an EFS block is written to
    the EFS block's primary controller.
    """
    boot = blocks.get('BootDeviceInfoBlock')
    efs = blocks.get('EFSDeviceInfoBlock')
    source = boot if boot is not None else efs
    if source is None:
        return dict(primary=None, secondary=None, acronym=None, platform=None)
    secondary = _address(source.get('Secondary Address')) if boot is not None else None
    return dict(primary=_address(source.get('Primary Address')),
                secondary=secondary or None,
                acronym=source.get('Acronym'),
                platform=source.get('Platform Name'))


def _address(value):
    if value is None:
        return None
    try:
        return int(value, 16)
    except ValueError:
        return None


def final_error(stderr_lines):
    """The run's last "ERROR NNN: text" line, as code and text, or None."""
    for line in reversed(stderr_lines):
        match = _FINAL_ERROR.match(line)
        if match:
            return dict(code=int(match.group(1)), text=match.group(2))
    return None


def parse_error_log(text):
    """Reads an error log: success, or every error, most recent first.

    The log starts with a time stamp and the banner; then either the success
    line or one line per recorded error, the earliest (the root cause) last.
    """
    errors = []
    success = False
    for line in text.splitlines():
        if line == SUCCESS_TEXT:
            success = True
            continue
        match = _LOG_ERROR.match(line)
        if match:
            errors.append(dict(code=int(match.group(1)), text=match.group(2),
                               module=match.group(3), line=int(match.group(4))))
    return dict(success=success and not errors, errors=errors)


def format_error(error):
    return 'ERROR %03d: %s' % (error['code'], error['text'])
