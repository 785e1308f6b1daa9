// A night's runs, as the tool exports them, asked the questions of one run
// by a real database engine: DuckDB, through its Node API (installed into
// build/npm by scripts/install-deps). Reads the folder's CSV tables, asks
// them, writes every table as Parquet, reads the Parquet back and asks the
// same again; prints the answers as one JSON document, which test_engine.py
// holds against what the tool printed and against pandas.
//
// Usage: node engine_queries.mjs NPM_PREFIX FOLDER KERNEL_QUERY_FILE
//
// FOLDER holds one folder per table, one CSV file per run in each (every row
// carries its run): samples/ (profile-trace --format csv --run), and where
// present kernels/, phases/ (profile-show --csv --run) and memory/ (memory
// --csv --run). The kernel query is the README's, reading FOLDER as "night".

import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [npmPrefix, folder, kernelQueryFile] = process.argv.slice(2);
if (!kernelQueryFile) {
  console.error('usage: node engine_queries.mjs NPM_PREFIX FOLDER KERNEL_QUERY_FILE');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(npmPrefix), 'node_modules', 'package.json'));
const { DuckDBInstance } = require('@duckdb/node-api');

const quoted = (text) => `'${text.replaceAll("'", "''")}'`;
const tables = ['samples', 'kernels', 'phases', 'memory'].filter((table) => existsSync(path.join(folder, table)));

// Each table over its files, first as CSV, then as its Parquet copy.
const csvSource = (table) => `read_csv(${quoted(path.join(folder, table, '*.csv'))})`;
const parquetSource = (table) => `read_parquet(${quoted(path.join(folder, 'parquet', `${table}.parquet`))})`;

// The questions. The kernel query comes from the README; the others are
// written against the views.
const kernelQuery = readFileSync(kernelQueryFile, 'utf8')
  .replaceAll("'night/samples/*.csv'", quoted(path.join(folder, 'samples', '*.csv')))
  .replace(/;\s*$/, '');
const questions = {
  // The README's query, as the README has it: the cycles of each kernel in each run.
  kernels: kernelQuery,

  // The same over the samples view, so that it can be asked of the Parquet copy.
  kernels_again: `
    SELECT run, kernel, sum(cycles) AS cycles
    FROM samples WHERE kernel IS NOT NULL GROUP BY run, kernel ORDER BY run, cycles DESC, kernel`,

  // Which kernels moved between each program's first run and its tuned run.
  kernel_changes: `
    WITH per_run AS (
      SELECT split_part(run, '-', 1) AS program, split_part(run, '-', 2) AS build, kernel, sum(cycles) AS cycles
      FROM samples WHERE kernel IS NOT NULL GROUP BY ALL)
    SELECT program, kernel, coalesce(a.cycles, 0) AS a, coalesce(b.cycles, 0) AS b
    FROM (SELECT * FROM per_run WHERE build = 'first') a
    FULL JOIN (SELECT * FROM per_run WHERE build = 'tuned') b USING (program, kernel)
    ORDER BY program, kernel`,

  // What bounds each run: per phase, its span (first start to last finish
  // on any tile), its slowest tile (most exchange and compute cycles; none
  // when no tile works), that tile's work and busiest kernel there, the
  // synchronisation cycles of the other tiles, and its tiles.
  phases: `
    WITH parts AS (
      SELECT run, epoch, phase, physical_tile, min(start) AS first, max(finish) AS last,
             coalesce(sum(cycles) FILTER (WHERE kind IN ('Exchange', 'Compute')), 0) AS work,
             coalesce(sum(cycles) FILTER (WHERE kind = 'Synchronization'), 0) AS sync
      FROM samples GROUP BY ALL),
    ranked AS (
      SELECT *, row_number() OVER (PARTITION BY run, epoch, phase ORDER BY work DESC, physical_tile) AS place
      FROM parts),
    kernels AS (
      SELECT run, epoch, phase, physical_tile, kernel, sum(cycles) AS cycles
      FROM samples WHERE kernel IS NOT NULL GROUP BY ALL),
    busiest AS (
      SELECT run, epoch, phase, physical_tile, kernel
      FROM kernels
      QUALIFY row_number() OVER (PARTITION BY run, epoch, phase, physical_tile ORDER BY cycles DESC, kernel) = 1)
    SELECT r.run, r.epoch, r.phase, max(r.last) - min(r.first) AS span,
           any_value(r.physical_tile) FILTER (WHERE r.place = 1 AND r.work > 0) AS slowest_tile,
           max(r.work) AS slowest_work,
           any_value(b.kernel) FILTER (WHERE r.place = 1 AND r.work > 0) AS kernel,
           sum(r.sync) - coalesce(any_value(r.sync) FILTER (WHERE r.place = 1 AND r.work > 0), 0) AS waiting,
           count(*) AS tiles
    FROM ranked r LEFT JOIN busiest b USING (run, epoch, phase, physical_tile)
    GROUP BY r.run, r.epoch, r.phase
    ORDER BY r.run, span DESC, slowest_work DESC, r.epoch, r.phase`,
};
if (tables.includes('memory')) {
  // The fullest tile of each run: the most bytes given to any owner.
  questions.fullest_tiles = `
    SELECT run, physical_tile, sum(bytes) FILTER (WHERE kind <> 'free') AS used
    FROM memory GROUP BY run, physical_tile
    QUALIFY row_number() OVER (PARTITION BY run ORDER BY used DESC, physical_tile) <= 3
    ORDER BY run, used DESC, physical_tile`;
}
// The tool's own tables, read as they are.
for (const table of ['kernels', 'phases']) {
  if (tables.includes(table)) questions[`${table}_table`] = `SELECT * FROM ${table}_table ORDER BY ALL`;
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();

async function rows(sql) {
  const reader = await connection.runAndReadAll(sql);
  return reader.getRowsJson();
}

async function makeViews(source) {
  for (const table of tables) {
    await connection.run(`CREATE OR REPLACE VIEW ${viewName(table)} AS SELECT * FROM ${source(table)}`);
  }
}

async function answers() {
  const found = {};
  for (const [name, sql] of Object.entries(questions)) found[name] = await rows(sql);
  return found;
}

// The tables' views: samples and memory by their names, the tool's
// kernels and phases tables beside the questions of those names.
const viewName = (table) => (table === 'samples' || table === 'memory' ? table : `${table}_table`);

await makeViews(csvSource);
const fromCsv = await answers();
const columns = {};
for (const table of tables) {
  columns[table] = await rows(`SELECT column_name, column_type FROM (DESCRIBE ${viewName(table)})`);
}

// The folder as Parquet, one file per table, read back and compared row for
// row (repeats counted), then asked the same questions.
mkdirSync(path.join(folder, 'parquet'), { recursive: true });
const counts = {};
for (const table of tables) {
  const target = path.join(folder, 'parquet', `${table}.parquet`);
  await connection.run(`COPY (SELECT * FROM ${viewName(table)}) TO ${quoted(target)} (FORMAT parquet)`);
  const [[csvRows, parquetRows, onlyCsv, onlyParquet]] = await rows(`
    SELECT (SELECT count(*) FROM ${csvSource(table)}), (SELECT count(*) FROM ${parquetSource(table)}),
           (SELECT count(*) FROM (SELECT * FROM ${csvSource(table)} EXCEPT ALL SELECT * FROM ${parquetSource(table)})),
           (SELECT count(*) FROM (SELECT * FROM ${parquetSource(table)} EXCEPT ALL SELECT * FROM ${csvSource(table)}))`);
  counts[table] = { csv: csvRows, parquet: parquetRows, only_csv: onlyCsv, only_parquet: onlyParquet };
}
await makeViews(parquetSource);
const fromParquet = await answers();

console.log(JSON.stringify({ tables, columns, counts, csv: fromCsv, parquet: fromParquet }));
