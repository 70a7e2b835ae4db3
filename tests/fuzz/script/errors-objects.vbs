On Error Resume Next
x = 1 / 0
If Err.Number <> 0 Then Err.Clear
Set d = CreateObject("Scripting.Dictionary")
d.Add "k", 1
Set re = New RegExp
re.Pattern = "(a+)+b"
re.Global = True
y = re.Replace("aaaa", "$1")
Select Case y
 Case "a" : z = 1
 Case Else : z = 2
End Select
Do While z < 10 : z = z + 1 : Loop
