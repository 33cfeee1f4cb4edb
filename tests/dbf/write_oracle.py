#!/usr/bin/python3
"""Reads a table file we wrote with an independent reader and prints what it sees: the first line
"count N" (records the reader finds, deleted ones included), then one line per record: deleted flag
("D" or blank), then each field value, separated by "|", memo texts included.

  write_oracle.py dbfread TABLE ENCODING    python3-dbfread
  write_oracle.py pydbf TABLE               python3-dbf
  write_oracle.py xbase TABLE               Perl XBase (libdbd-xbase-perl)

Values: \\N for none; texts without trailing blanks; whole numbers without a fraction; dates YYYYMMDD;
logicals T or F.
"""
import subprocess
import sys

import dbf_oracle


def fmt(value):
    """The value as dbf_oracle.py writes it, but texts (and bytes, read as Latin-1) lose only trailing blanks
    and zero bytes."""
    if isinstance(value, bytes):
        value = value.decode('latin-1')
    if isinstance(value, str):
        return dbf_oracle.escape(value.rstrip(' \0'))
    return dbf_oracle.fmt(value)


def dump_dbfread(path, encoding):
    from dbfread import DBF
    table = DBF(path, encoding=encoding, load=True)
    rows = [(False, r) for r in table.records] + [(True, r) for r in table.deleted]
    out = ['count %d' % len(rows)]
    for deleted, rec in rows:
        out.append('|'.join(['D' if deleted else ' '] + [fmt(v) for v in rec.values()]))
    return out


def dump_pydbf(path):
    import dbf
    table = dbf.Table(path)
    table.open(dbf.READ_ONLY)
    try:
        out = ['count %d' % len(table)]
        for rec in table:
            values = []
            for name in table.field_names:
                v = rec[name]
                if isinstance(v, str):
                    v = v.rstrip()
                values.append(fmt(v))
            out.append('|'.join(['D' if dbf.is_deleted(rec) else ' '] + values))
        return out
    finally:
        table.close()


PERL = r'''
use XBase;
my $t = new XBase($ARGV[0]) or die XBase->errstr;
print "count ", $t->last_record + 1, "\n";
for my $i (0 .. $t->last_record) {
    my ($del, @v) = $t->get_record($i);
    my @t = map { my $x = $_; defined $x ? do { $x =~ s/\n/\\n/g; $x } : "\\N" } @v;
    print join("|", ($del ? "D" : " "), @t), "\n";
}
'''


def dump_xbase(path):
    text = subprocess.run(['perl', '-e', PERL, path], check=True, capture_output=True).stdout.decode('latin-1')
    out = []
    for line in text.splitlines():
        parts = line.split('|')
        out.append('|'.join([parts[0]] + [p.rstrip(' ') for p in parts[1:]]))
    return out


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == 'dbfread':
        lines = dump_dbfread(path, sys.argv[3])
    elif kind == 'pydbf':
        lines = dump_pydbf(path)
    else:
        lines = dump_xbase(path)
    sys.stdout.buffer.write(('\n'.join(lines) + '\n').encode('utf-8', 'surrogateescape'))


main()
