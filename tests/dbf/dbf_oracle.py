#!/usr/bin/python3
"""Dumps the records of a table as independent readers see them, one line per record in file order:
deleted flag, then each field value, separated by "|". Used by the tests to compare our reader.

  dbf_oracle.py dbfread TABLE ENCODING   values as python3-dbfread parses the record bytes
  dbf_oracle.py jsonl DUMP.jsonl[.gz]    values of an expected-output dump (one JSON object per record,
                                         field types from the .meta.json beside it)

Values: \\N for none; texts without trailing characters below 33; whole numbers without a fraction;
other numbers in shortest round-trip form; dates YYYYMMDD; logicals T or F; memo fields are skipped.
"""
import datetime
import gzip
import json
import sys

CONTROL = ''.join(chr(i) for i in range(33))


def fmt(value):
    if value is None:
        return '\\N'
    if isinstance(value, bool):
        return 'T' if value else 'F'
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        if value.is_integer() and abs(value) < 1e15:
            return str(int(value))
        return repr(value)
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.strftime('%Y%m%d')
    return escape(str(value).rstrip(CONTROL))


def escape(text):
    """A text with its backslashes, bars and line ends written out, as every oracle line carries it."""
    return text.replace('\\', '\\\\').replace('|', '\\p').replace('\n', '\\n')


def dump_dbfread(path, encoding):
    from dbfread import DBF
    from dbfread.field_parser import FieldParser
    table = DBF(path, encoding=encoding, char_decode_errors='surrogateescape', ignore_missing_memofile=True,
                load=False)
    parser = FieldParser(table)
    with open(path, 'rb') as f:
        raw = f.read()
    out = []
    for n in range(table.header.numrecords):
        start = table.header.headerlen + n * table.header.recordlen
        record = raw[start:start + table.header.recordlen]
        if len(record) < table.header.recordlen:
            break
        values = ['D' if record[0:1] == b'*' else ' ']
        pos = 1
        for field in table.fields:
            data = record[pos:pos + field.length]
            pos += field.length
            if field.type in 'MGBPW':
                continue
            try:
                values.append(fmt(parser.parse(field, data)))
            except ValueError:
                values.append('\\E')
        out.append('|'.join(values))
    return out


def dump_jsonl(path):
    """The dump's values as a non-nullable reading gives them: an empty date is 1899-12-30."""
    opener = gzip.open if path.endswith('.gz') else open
    meta_path = path[:path.index('.jsonl')] + '.meta.json'
    with open(meta_path, encoding='utf-8') as f:
        types = {field['name']: field['type'] for field in json.load(f)['fields']}
    out = []
    with opener(path, 'rt', encoding='utf-8') as f:
        for line in f:
            rec = json.loads(line)
            values = ['D' if rec['deleted'] else ' ']
            for name, value in rec['fields'].items():
                kind = types.get(name, 'C')
                if kind in ('M', 'G', 'B', 'P', 'W'):
                    continue
                if kind == 'D':
                    values.append(value or '18991230')
                else:
                    values.append(fmt(value))
            out.append('|'.join(values))
    return out


def main():
    kind = sys.argv[1]
    lines = dump_dbfread(sys.argv[2], sys.argv[3]) if kind == 'dbfread' else dump_jsonl(sys.argv[2])
    sys.stdout.buffer.write(('\n'.join(lines) + '\n').encode('utf-8', 'surrogateescape'))


if __name__ == '__main__':
    main()
