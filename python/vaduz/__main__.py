"""python3 -m vaduz demo | info"""

import argparse
import sys


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m vaduz",
                                description="vaduz: relational foundation model runtime")
    sub = p.add_subparsers(dest="command", metavar="COMMAND")
    from . import demo

    d = sub.add_parser("demo", help="predict over a SQLite database, end to end",
                       description="Predict over a SQLite database, end to end: schema, query "
                       "plan, graph, contexts, cells, forward pass.")
    demo.add_arguments(d)
    sub.add_parser("info", help="where the library is and what it can use")
    args = p.parse_args(argv)
    if args.command == "demo":
        return demo.main(args)
    if args.command == "info":
        import vaduz

        try:
            path = vaduz.library_path()
        except vaduz.VaduzError as e:
            sys.stderr.write("vaduz: error: %s\n" % e)
            return 1
        print("library: %s" % path)
        print("numpy:   %s" % ("yes" if vaduz.HAVE_NUMPY else "no"))
        print("devices: %s" % ", ".join(n for n in vaduz.DEVICES if vaduz.device_available(n)))
        return 0
    p.print_help()
    return 2


if __name__ == "__main__":
    sys.exit(main())
