#!/usr/bin/python3
"""Reads a Prometheus text exposition (file named on the command line) with the reference parser
of python3-prometheus-client and prints one line per sample: name, labels as k=v joined by ",",
value. Exit status 3 when the parser is missing, 1 when it rejects the text."""
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(3)

text = open(sys.argv[1], encoding="utf-8").read()
try:
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
            print(f"{s.name}\t{labels}\t{s.value!r}")
except Exception as e:  # the parser's own complaint about the text
    print(e, file=sys.stderr)
    sys.exit(1)
