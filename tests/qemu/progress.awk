# Folds the progress lines of a run's output for its transcript. A progress
# line ends in a carriage return and the next one overwrites it; an update
# prints thousands. Each run of progress lines of one kind (the same text but
# for its flash addresses) becomes one line that says how many there were and
# shows the first and the last; everything else passes byte for byte.
#
# The input must end with one extra line feed (the caller adds it), so that
# the last record is never a progress line and a missing final line feed of
# the output itself still shows.
BEGIN { RS = "\r" }

function kind(line) {
  gsub(/[0-9A-F][0-9A-F][0-9A-F][0-9A-F]:[0-9A-F][0-9A-F][0-9A-F][0-9A-F]/, "", line)
  return line
}

function flush() {
  if (count > 0) printf "[%d progress lines, each ended by CR: \"%s\" .. \"%s\"]\n", count, first, last
  count = 0
}

# One record that a carriage return ended: whatever lines come first, then
# the progress line itself.
function progress(record,    rest, at, cut) {
  cut = 0
  rest = record
  while ((at = index(rest, "\n")) > 0) {
    cut += at
    rest = substr(rest, at + 1)
  }
  if (cut > 0) {
    flush()
    printf "%s", substr(record, 1, cut)
  }
  if (count > 0 && kind(rest) != groupKind) flush()
  if (count == 0) {
    first = rest
    groupKind = kind(rest)
  }
  last = rest
  count++
}

NR > 1 { progress(held) }
{ held = $0 }
END {
  flush()
  printf "%s", substr(held, 1, length(held) - 1)
}
