-- The plant record's tables and view on a PostgreSQL server.
--
-- Run once by the owner of the database, before the stations are given
-- their rights (see docs/plant-record.md, "Setting up the server"; on Debian
-- as the system user postgres):
--   sudo -u postgres psql -d tarvex -v ON_ERROR_STOP=1 -f /usr/share/tarvex-firmware-update/record-schema.sql
-- Running it again changes nothing; run on the tables of an older version
-- of the programs, it brings them up to date and keeps every row. A station
-- whose role may create tables runs the same text itself when the tables are
-- missing, but it never alters tables that are there.
--
-- One transaction: either everything is in place afterwards or nothing
-- changed. Stations starting together against an empty database wait for
-- each other on the advisory lock rather than trip over each other.
BEGIN;
DO $$ BEGIN PERFORM pg_advisory_xact_lock(7402202201); END $$;

-- Tables made by a newer version of the programs are left as they are.
DO $$
DECLARE
  newest integer;
BEGIN
  IF to_regclass('schema_version') IS NOT NULL THEN
    EXECUTE 'SELECT max(version) FROM schema_version' INTO newest;
    IF newest > 2 THEN
      RAISE EXCEPTION 'the record''s tables were made by a newer version of the programs (table version %)',
        newest USING ERRCODE = 'object_not_in_prerequisite_state';
    END IF;
  END IF;
END $$;

CREATE TABLE IF NOT EXISTS updates (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  started_at timestamptz NOT NULL,
  finished_at timestamptz NOT NULL,
  station text,
  port text,
  device_type integer,
  serial_number integer,
  software_version integer,
  firmware_id_before text,
  build_time_before text,
  firmware_id_after text,
  build_time_after text,
  image_name text,
  image_size bigint,
  image_sha256 text,
  keep_settings boolean NOT NULL,
  settings_sha256_before text,
  settings_sha256_after text,
  verifications integer,
  repairs integer,
  outcome text NOT NULL CHECK (outcome IN ('ok', 'failed', 'interrupted')),
  message text,
  update_uuid uuid UNIQUE,
  image_version text,
  image_key_id text,
  baud integer,
  chip_uid text,
  flasher text,
  flasher_baud integer,
  image_software_version integer,
  software_version_before integer,
  software_version_after integer,
  image_file_sha256 text
);

-- Columns of table version 2, for tables made before it.
ALTER TABLE updates ADD COLUMN IF NOT EXISTS chip_uid text;
ALTER TABLE updates ADD COLUMN IF NOT EXISTS flasher text;
ALTER TABLE updates ADD COLUMN IF NOT EXISTS flasher_baud integer;
ALTER TABLE updates ADD COLUMN IF NOT EXISTS image_software_version integer;
ALTER TABLE updates ADD COLUMN IF NOT EXISTS software_version_before integer;
ALTER TABLE updates ADD COLUMN IF NOT EXISTS software_version_after integer;
ALTER TABLE updates ADD COLUMN IF NOT EXISTS image_file_sha256 text;

CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL);
DELETE FROM schema_version WHERE version < 2;
INSERT INTO schema_version (version) SELECT 2 WHERE NOT EXISTS (SELECT FROM schema_version);

-- For dashboards: one row per day (UTC), station and image.
CREATE OR REPLACE VIEW update_yield AS
SELECT (finished_at AT TIME ZONE 'UTC')::date AS day, station, image_sha256,
       count(*) AS units,
       count(*) FILTER (WHERE outcome = 'ok') AS ok,
       count(*) FILTER (WHERE outcome = 'failed') AS failed,
       count(*) FILTER (WHERE outcome = 'interrupted') AS interrupted,
       percentile_cont(0.5) WITHIN GROUP (ORDER BY extract(epoch FROM finished_at - started_at))
         AS median_seconds
  FROM updates GROUP BY 1, 2, 3;

COMMIT;
