.PHONY: run test test-sanitize bench
run:
	./scripts/run $(ARGS)
test:
	./scripts/test
test-sanitize:
	./scripts/test --sanitize
bench:
	./scripts/build build/bench -DBENCH=ON -DCMAKE_BUILD_TYPE=Release
