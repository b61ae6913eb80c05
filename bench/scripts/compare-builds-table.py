"""Prints the Markdown tables of a compare-builds.sh run: the median CPU time of each
benchmark, both rounds, and the ratio of the means (after / before: below 1 is faster)."""
import json
import os
import sys

PROGRAMS = ['bench_foundation', 'bench_zmq', 'bench_protocol', 'bench_protobuf', 'bench_bson',
            'bench_broker_idle']


def load(path):
    if not os.path.exists(path):
        return {}
    out = {}
    for b in json.load(open(path))['benchmarks']:
        median = b.get('aggregate_name') == 'median'
        single = b.get('run_type') == 'iteration' and 'aggregate_name' not in b
        name = b.get('run_name', b['name'])
        if median or (single and name not in out):
            out[name] = (b['cpu_time'], b['time_unit'])
    return out


def main(out_dir):
    for program in PROGRAMS:
        rows = {}
        for side in ['before', 'after']:
            for rnd in ['r1', 'r2']:
                for name, value in load(f'{out_dir}/{program}.{side}.{rnd}.json').items():
                    rows.setdefault(name, {})[(side, rnd)] = value
        print(f'\n### {program}\n')
        print('| benchmark | before (run 1 / run 2) | after (run 1 / run 2) | after/before |')
        print('|---|---|---|---|')
        for name, cells in rows.items():
            unit = next(iter(cells.values()))[1]
            text, means = {}, {}
            for side in ['before', 'after']:
                values = [cells.get((side, rnd)) for rnd in ['r1', 'r2']]
                text[side] = ' / '.join('%.4g' % v[0] if v else '-' for v in values)
                present = [v[0] for v in values if v]
                means[side] = sum(present) / len(present) if present else None
            ratio = '%.2f' % (means['after'] / means['before']) if all(means.values()) else ''
            print(f"| {name} | {text['before']} {unit} | {text['after']} {unit} | {ratio} |")


if __name__ == '__main__':
    main(sys.argv[1])
