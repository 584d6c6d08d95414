@echo off
rem KV's nightly job for a board on Windows. kvcheck looks first; kv then
rem recomputes the levels with /S only when kvcheck foresees nothing
rem against it. The date, every message and each status go to KV.LOG in
rem the board's folder. The job ends with kv's status, or with kvcheck's
rem when that is 1, 3 (the reports were written, no level changed), 4 (the
rem users file does not look like the board's: nothing run), 64 or 74.
rem
rem Give the board's folder as the first argument, or set BOARD to it: a
rem scheduled task starts in C:\Windows\System32, where KV.CFG's names
rem do not resolve. With neither, or with a folder that holds no KV.CFG,
rem the job refuses: it says why in KV-NIGHTLY.LOG beside this file and
rem ends with status 1, which Task Scheduler shows as its last result.
rem kv.exe and kvcheck.exe are taken from this file's folder when they
rem are there, else from PATH. Run it at 04:00 with (the inner quotes,
rem written \", keep a folder with spaces one argument)
rem   schtasks /create /tn "KV nightly" /sc daily /st 04:00 /tr "C:\KV\KV-NIGHTLY.BAT \"D:\My BBS\""
set BOARD=
if not "%~1"=="" set BOARD=%~1
set KVDIR=
if exist "%~dp0kv.exe" set KVDIR=%~dp0
set REPORTS_ONLY=
if "%BOARD%"=="" goto noboardgiven
if not exist "%BOARD%\KV.CFG" goto noboard
cd /d "%BOARD%"
if not exist KV.CFG goto noboard

>>KV.LOG echo ==== %DATE% %TIME%
"%KVDIR%kvcheck" --quiet --dry-run KV.CFG >>KV.LOG 2>&1
rem "if errorlevel N" holds for N and every status above it: the highest first.
if errorlevel 75 goto checkother
if errorlevel 74 goto checkoutput
if errorlevel 65 goto checkother
if errorlevel 64 goto checkusage
if errorlevel 5 goto checkother
if errorlevel 4 goto checknotusers
if errorlevel 3 goto checkmistake
if errorlevel 2 goto checkwarnings
if errorlevel 1 goto checkstop
>>KV.LOG echo kvcheck: status 0, nothing to report: kv KV.CFG /T /S /U
goto fullrun

:checkwarnings
>>KV.LOG echo kvcheck: status 2, warnings only (above): kv KV.CFG /T /S /U
goto fullrun

:checkmistake
>>KV.LOG echo kvcheck: status 3, /S would probably move users it should not (above): kv KV.CFG /T /U, levels unchanged
set REPORTS_ONLY=yes
"%KVDIR%kv" KV.CFG /T /U >>KV.LOG 2>&1
goto kvstatus

:checknotusers
>>KV.LOG echo kvcheck: status 4, the users file does not look like the board's users file (above): no run tonight
exit /b 4

:checkstop
>>KV.LOG echo kvcheck: status 1, kv would stop (above): no run tonight
exit /b 1

:checkusage
>>KV.LOG echo kvcheck: status 64, a usage error: no run tonight
exit /b 64

:checkoutput
>>KV.LOG echo kvcheck: status 74, its output could not be written: no run tonight
exit /b 74

:checkother
>>KV.LOG echo kvcheck: an unknown status (9009: kvcheck.exe not found): no run tonight
exit /b 1

:fullrun
"%KVDIR%kv" KV.CFG /T /S /U >>KV.LOG 2>&1

:kvstatus
if errorlevel 2 goto kvreport
if errorlevel 1 goto kvstop
>>KV.LOG echo kv: status 0, the run completed
set KVSTATUS=0
goto done

:kvreport
>>KV.LOG echo kv: status 2, the run completed but a report was not written (above)
set KVSTATUS=2
goto done

:kvstop
>>KV.LOG echo kv: status 1, the run stopped (above)
set KVSTATUS=1

:done
rem After kvcheck's status 3 the job ends as failed, with that status.
if "%REPORTS_ONLY%"=="yes" exit /b 3
exit /b %KVSTATUS%

:noboardgiven
set REFUSAL=KV-NIGHTLY: no board folder: give it as the first argument, or set BOARD in this file to it
goto refuse

:noboard
set REFUSAL=KV-NIGHTLY: no KV.CFG in %BOARD%: give the board's folder as the first argument, or set BOARD in this file to it

:refuse
rem Said where a scheduled task's sysop can read it, not only on the console.
echo %REFUSAL%
>>"%~dp0KV-NIGHTLY.LOG" echo ==== %DATE% %TIME%
>>"%~dp0KV-NIGHTLY.LOG" echo %REFUSAL%
exit /b 1
