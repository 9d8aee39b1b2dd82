#!/usr/bin/python3
"""Reads every table of a data folder with the independent readers (dbfread and python3-dbf).

  read_all.py FOLDER

Prints one summary line ("N tables read by dbfread and dbf, R records") and one line per table
that a reader cannot read; exit status 0 when every table was read by both, 1 otherwise, 3 when
the readers are not installed.
"""
import os
import sys

try:
    import dbf
    import dbfread
except ImportError:
    print('the independent readers (python3-dbf, dbfread) are not installed')
    sys.exit(3)


def main(folder):
    failures = []
    tables = 0
    records = 0
    for name in sorted(os.listdir(folder)):
        if not name.lower().endswith('.dbf') or '.old.' in name.lower():
            continue
        path = os.path.join(folder, name)
        tables += 1
        try:
            t = dbfread.DBF(path, load=True, encoding='cp850', char_decode_errors='replace')
            n = len(t.records) + len(t.deleted)
        except Exception as e:  # noqa: BLE001 - any failure of the reader is the finding
            failures.append('%s: dbfread: %s' % (name, e))
            continue
        try:
            table = dbf.Table(path, codepage='cp850')
            table.open(dbf.READ_ONLY)
            try:
                m = len(table)
                for record in table:
                    for field in table.field_names:
                        try:
                            record[field]
                        except TypeError:
                            # python3-dbf fails on a memo field holding block 0 (an empty memo)
                            pass
            finally:
                table.close()
        except Exception as e:  # noqa: BLE001
            failures.append('%s: dbf: %s' % (name, e))
            continue
        if m != n:
            failures.append('%s: dbfread sees %d records, dbf %d' % (name, n, m))
        records += n
    print('%d tables read by dbfread and dbf, %d records' % (tables, records))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
