#!/usr/bin/python3
"""Independent readers and writers for the table engine's compatibility tests.

  compat_check.py probe           exit 0 when dbf and dbfread can be imported, else 3
  compat_check.py dump TABLE      every record as read by dbfread and by python3-dbf
  compat_check.py write TABLE     writes a dBase III table with a memo file (python3-dbf)

The dump prints, for each reader, "reader <name>" and then one line per record: live records in
physical order, then deleted ones; "L|" or "D|" and the values joined by "|": text without
trailing blanks, numbers with the field's decimals, dates as YYYY-MM-DD (empty when none),
logicals T/F, memos as their text.
"""
import datetime
import sys

try:
    import dbf
    import dbfread
except ImportError:
    sys.exit(3)


def fmt(value, decimals):
    if value is None:
        return ''
    if isinstance(value, bool):
        return 'T' if value else 'F'
    if isinstance(value, (int, float)):
        return '%.*f' % (decimals, value)
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, bytes):
        value = value.decode('cp850')
    return str(value).rstrip()


def dbf_value(record, name, info):
    try:
        return record[name]
    except TypeError:
        # python3-dbf 0.99 fails on a memo field holding the block number 0 (its get_memo gives
        # text where it then expects bytes); that field is an empty memo.
        if info[0] == ord('M'):
            return ''
        raise


def dump(path):
    t = dbfread.DBF(path, load=True, encoding='cp850')
    decimals = [f.decimal_count for f in t.fields]
    names = [f.name for f in t.fields]
    print('reader dbfread')
    for flag, records in (('L', t.records), ('D', t.deleted)):
        for r in records:
            print(flag + '|' + '|'.join(fmt(r[n], d) for n, d in zip(names, decimals)))

    table = dbf.Table(path, codepage='cp850')
    table.open(dbf.READ_ONLY)
    try:
        infos = [table.field_info(n) for n in table.field_names]
        rows = {'L': [], 'D': []}
        for r in table:
            flag = 'D' if dbf.is_deleted(r) else 'L'
            values = [fmt(dbf_value(r, n, info), info[2])
                      for n, info in zip(table.field_names, infos)]
            rows[flag].append(flag + '|' + '|'.join(values))
        print('reader dbf')
        for line in rows['L'] + rows['D']:
            print(line)
    finally:
        table.close()


def write(path):
    t = dbf.Table(path, 'name C(20); qty N(8,2); day D; flag L; note M', dbf_type='db3',
                  codepage='cp850')
    t.open(dbf.READ_WRITE)
    t.append(('Flat white', 4.5, datetime.date(2016, 6, 21), True, 'first memo'))
    t.append(('Long black', -12.25, None, False, 'x' * 1500))
    t.append(('Deleted', 0, datetime.date(1999, 12, 31), True, ''))
    dbf.delete(t[2])
    t.close()


if __name__ == '__main__':
    if sys.argv[1] == 'probe':
        sys.exit(0)
    elif sys.argv[1] == 'dump':
        dump(sys.argv[2])
    elif sys.argv[1] == 'write':
        write(sys.argv[2])
    else:
        sys.exit(2)
